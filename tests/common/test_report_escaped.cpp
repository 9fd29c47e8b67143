// What escapes a task or a thread is reported once on standard error, and nothing when all went well.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <stdexcept>
#include <thread>

#include "common/report_escaped.hpp"

TEST(ReportEscaped, AnExceptionLeavingATaskOrAThreadIsReportedOnceOnStandardError) {
  boost::asio::io_context io;
  auto throwing = []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("out of luck");
    co_return;
  };
  auto fine = []() -> boost::asio::awaitable<void> { co_return; };
  testing::internal::CaptureStderr();
  boost::asio::co_spawn(io, throwing(), reportEscaped("test task"));
  boost::asio::co_spawn(io, fine(), reportEscaped("quiet task"));
  io.run();
  std::thread([] { runReportingEscapes("test thread", [] { throw 42; }); }).join();
  std::thread([] { runReportingEscapes("quiet thread", [] {}); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "corvane: error in test task: out of luck\ncorvane: error in test thread: unknown exception\n");
}
