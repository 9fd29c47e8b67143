/*
 * Checks the generated updater scripts without running an update: the PowerShell script against
 * its exact expected text, the VBScript launcher, and the wscript command that starts it. It also
 * checks the escaping that keeps path values literal inside PowerShell, and the sh updater as run
 * by a real /bin/sh. The sh tests cut the generated script at its step marker, so only its
 * assignments and functions run, and then append a command of their own. runWithDefinitions writes
 * that to a temporary file and starts it through env, so PATH and DISPLAY can be set per case. The
 * last test counts processes through /proc to bound how many processes stopCopies starts.
 */
#include "update/update_scripts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "platform/process.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Windows paths with backslashes and a space. In the expected script below, each backslash appears
// doubled inside the PowerShell double quotes.
const UpdaterValues kWindowsExample{
    .tempLog = R"(C:\Temp\corvane_update.log)",
    .runLog = R"(C:\Program Files\Corvane\corvane_update.log)",
    .pid = 4242,
    .download = R"(C:\Temp\Corvane_update.exe)",
    .executable = R"(C:\Program Files\Corvane\Corvane.exe)",
    .runDir = R"(C:\Program Files\Corvane)",
};

// The sh updater's values and functions, without its steps.
std::string shellUpdaterDefinitions(const UpdaterValues& values) {
  std::string script = shellUpdaterScript(values);
  // The marker starts with a newline, so cutting at steps + 1 keeps that newline and the appended
  // commands begin on a fresh line. If the marker is missing, the EXPECT fails and npos + 1 wraps
  // to 0, giving an empty definitions text.
  size_t steps = script.find("\n# ---- The update, step by step ----\n");
  EXPECT_NE(steps, std::string::npos);
  return script.substr(0, steps + 1);
}

// Runs the definitions followed by `commands` with sh, under `env` (arguments of env(1) in front
// of the shell), and waits for it to end.
void runWithDefinitions(const UpdaterValues& values, const std::string& commands, const fs::path& dir,
                        std::vector<std::string> env = {}) {
  writeFile(dir / "run.sh", shellUpdaterDefinitions(values) + commands);
  // env runs its remaining arguments as a command. Entries such as "-i" or "NAME=value" placed
  // before /bin/sh therefore shape the shell's environment.
  env.push_back("/bin/sh");
  env.push_back((dir / "run.sh").string());
  auto sh = platform::Process::start("/usr/bin/env", env);
  ASSERT_TRUE(sh) << sh.error().detail;
  // Bounded wait, so a hanging sh fails the test instead of blocking it. An ASSERT inside this
  // void helper returns only from the helper, and the calling test goes on.
  ASSERT_TRUE((*sh)->waitExited(60s));
}

// Processes running on the machine, and processes started since boot.
size_t runningProcesses() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    // Only /proc entries whose names are all digits are process directories. The empty check keeps
    // an empty name from counting as one.
    n += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
  }
  return n;
}
long long processesStarted() {
  std::ifstream stat("/proc/stat");
  // Each /proc/stat line starts with a key, and the "processes" line holds the number of processes
  // created since boot. Other lines are skipped to their end, so their numbers are never read as
  // keys. The result is -1 if the key never appears.
  for (std::string key; stat >> key;) {
    if (key == "processes") {
      long long n = 0;
      stat >> n;
      return n;
    }
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

// The sh updater is the one of the other systems, run by their /bin/sh.
class ShellUpdaterScript : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Skipping in SetUp skips the test body as well.
    GTEST_SKIP() << "the sh updater is not the Windows build's, and Windows has no /bin/sh to run it";
#endif
  }
};

}  // namespace

// The whole filled template, compared byte for byte. Any change to the template text, the escaping
// or the placement of a value breaks this test.
TEST(UpdaterScript, FilledTemplateByteForByte) {
  const std::string want = R"PS($logFiles = @("C:\\Temp\\corvane_update.log", "C:\\Program Files\\Corvane\\corvane_update.log")

function Log-Msg($msg) {
    $time = Get-Date -Format "yyyy-MM-dd HH:mm:ss"
    $line = "[$time] $msg"
    foreach ($f in $logFiles) {
        try { Add-Content -LiteralPath $f -Value $line -Encoding UTF8 -ErrorAction Stop } catch {}
    }
}

Log-Msg "=== Corvane 업데이트 시작 ==="

$targetPid = 4242
$srcFile = "C:\\Temp\\Corvane_update.exe"
$dstFile = "C:\\Program Files\\Corvane\\Corvane.exe"
$runDir = "C:\\Program Files\\Corvane"

Log-Msg "Target PID: $targetPid, Src: $srcFile, Dst: $dstFile"

for ($i = 0; $i -lt 30; $i++) {
    if (-not (Get-Process -Id $targetPid -ErrorAction SilentlyContinue)) {
        Log-Msg "프로세스 PID $targetPid 종료 감지됨 (시도 $i)"
        break
    }
    Start-Sleep -Milliseconds 500
}

try { Get-Process -Name "Corvane" -ErrorAction SilentlyContinue | Stop-Process -Force -ErrorAction SilentlyContinue } catch {}
Start-Sleep -Milliseconds 1000

$replaced = $false
for ($i = 1; $i -le 30; $i++) {
    try {
        Copy-Item -LiteralPath $srcFile -Destination $dstFile -Force -ErrorAction Stop
        Log-Msg "파일 교체 성공 (시도 $i 회차)"
        $replaced = $true
        break
    } catch {
        Log-Msg "파일 교체 실패 (시도 $i): $($_.Exception.Message)"
        Start-Sleep -Milliseconds 500
    }
}

if ($replaced) {
    try { Remove-Item -LiteralPath $srcFile -Force -ErrorAction SilentlyContinue } catch {}
    Log-Msg "새 버전 실행 명령 전달"
    try {
        Start-Process -FilePath $dstFile -WorkingDirectory $runDir -ErrorAction Stop
        Log-Msg "새 버전 프로세스 시작 완료: $dstFile"
    } catch {
        Log-Msg "Start 실패: $($_.Exception.Message)"
    }
} else {
    Log-Msg "치명적 오류: 최대 재시도 후에도 파일 교체 실패"
    try {
        $nl = [Environment]::NewLine
        $text = "자동 업데이트 파일 교체에 실패했습니다." + $nl + "실행 중인 모든 창을 닫은 뒤 다시 시도해 주세요." + $nl + $nl + "로그: " + $logFiles[0]
        $shell = New-Object -ComObject WScript.Shell
        $shell.Popup($text, 0, "Corvane 업데이트 오류", 16) | Out-Null
    } catch {}
}

Start-Sleep -Seconds 2
Log-Msg "=== 업데이트 프로세스 종료 ==="
)PS";
  EXPECT_EQ(updaterScript(kWindowsExample), want);
}

// VBScript doubles a quote inside a string literal, so the script path sits between "" pairs. Its
// backslashes stay single, unlike in the PowerShell script, and each line ends with CRLF.
TEST(UpdaterScript, LauncherNamesTheScriptWithSingleBackslashes) {
  EXPECT_EQ(updaterLauncher(R"(C:\Temp\corvane_update.ps1)"),
            "Set WshShell = CreateObject(\"WScript.Shell\")\r\n"
            "WshShell.Run \"powershell.exe -NoProfile -WindowStyle Hidden -ExecutionPolicy Bypass -File "
            "\"\"C:\\Temp\\corvane_update.ps1\"\"\", 0, False\r\n");
}

TEST(UpdaterScript, WindowsFilesAndCommand) {
  auto files = windowsUpdaterFiles(kWindowsExample, R"(C:\Temp\corvane_update.ps1)");
  // The written script is the template with a UTF-8 byte-order mark in front. The launcher is
  // written exactly as updaterLauncher returns it.
  EXPECT_EQ(files.script, "\xEF\xBB\xBF" + updaterScript(kWindowsExample));
  EXPECT_EQ(files.launcher, updaterLauncher(R"(C:\Temp\corvane_update.ps1)"));
  // //B runs wscript in batch mode and //NoLogo suppresses its banner; the launcher path is the
  // last argument.
  EXPECT_EQ(windowsUpdaterCommand(R"(C:\Temp\corvane_update.vbs)"),
            (std::vector<std::string>{"wscript.exe", "//B", "//NoLogo", R"(C:\Temp\corvane_update.vbs)"}));
}

TEST(UpdaterScript, PathsCannotChangeWhatTheScriptDoes) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {R"(C:\Temp\corvane_update.log)", R"(C:\\Temp\\corvane_update.log)"},
      {R"(C:\Users\$env:USERNAME\x)", R"(C:\\Users\\`$env:USERNAME\\x)"},
      {R"(C:\a`b)", R"(C:\\a``b)"},
      {R"(C:\$(Remove-Item C:\ -Recurse))", R"(C:\\`$(Remove-Item C:\\ -Recurse))"},
      {R"(C:\a"; Stop-Computer; ")", R"(C:\\a`"; Stop-Computer; `")"},
      {"C:\\\xE2\x80\x9Cq\xE2\x80\x9D", "C:\\\\`\xE2\x80\x9Cq`\xE2\x80\x9D"},
      {"C:\\Temp\\한글", "C:\\\\Temp\\\\한글"},
  };
  // Backslashes are doubled, and each backtick, dollar sign and double quote, including the
  // multi-byte quote characters around q, gets a backtick in front. Variables, subexpressions and
  // closing quotes therefore stay literal text. Hangul passes through unchanged.
  for (const auto& c : cases) EXPECT_EQ(powerShellQuoted(c.path), c.want) << c.path;

  UpdaterValues hostile = kWindowsExample;
  hostile.download = R"(C:\x"$(evil)`)";
  // The same escaping applies inside the full script: the hostile download path becomes a $srcFile
  // value whose quote, dollar sign and backtick are all escaped.
  EXPECT_NE(updaterScript(hostile).find(R"($srcFile = "C:\\x`"`$(evil)``")"), std::string::npos);
}

TEST_F(ShellUpdaterScript, ValuesReachTheShellAsTheyAre) {
  // Each value must come back unchanged when sh reads the assignments, whatever it contains.
  UpdaterValues odd{.tempLog = "/tmp/it's here/corvane_update.log",
                    .runLog = "/run dir/$HOME/`id`/corvane_update.log",
                    .pid = 77,
                    .download = "/tmp/@RUN_DIR@/Corvane_update.exe",
                    .executable = "/opt/a\"b\\c/Corvane",
                    .runDir = "/opt/line\nbreak"};
  TempDir dir;
  // printf '%s|' writes each variable followed by a bar, with no newline added. The values hold a
  // single quote, a dollar sign, backticks, placeholder-shaped text, a double quote, a backslash
  // and a newline, and each must survive the script's quoting.
  runWithDefinitions(odd, "printf '%s|' \"$logFile1\" \"$logFile2\" \"$targetPid\" \"$srcFile\" \"$dstFile\" \"$runDir\" > '" +
                              (dir / "out").string() + "'\n",
                     dir.path());
  EXPECT_EQ(readFile(dir / "out"), odd.tempLog + "|" + odd.runLog + "|77|" + odd.download + "|" + odd.executable +
                                       "|" + odd.runDir + "|");
}

// The last message stays until the user closes it: the first dialog program of the desktop
// shows it, and never a notification that vanishes on its own.
TEST_F(ShellUpdaterScript, FinalMessageIsADialog) {
  // Each case names the dialog programs on PATH, in order of preference, and whether a display
  // exists.
  struct Case {
    const char* name;
    std::vector<std::string> programs;  // on PATH
    bool display;
    std::string shown;  // the program that ran with its arguments; empty: none ran
  } cases[] = {
      {"GNOME", {"zenity", "kdialog", "xmessage", "notify-send"}, true, "zenity --error --no-markup --title=T --text=a\nb"},
      {"KDE", {"kdialog", "xmessage", "notify-send"}, true, "kdialog --title T --error a\nb"},
      {"plain X", {"xmessage", "notify-send"}, true, "xmessage -center -title T a\nb"},
      {"notifications only", {"notify-send"}, true, ""},
      {"no display", {"zenity"}, false, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path bin = dir / "bin", shown = dir / "shown";
    fs::create_directories(bin);
    for (const auto& program : c.programs) {
      writeFile(bin / program, "#!/bin/sh\nprintf '%s' \"${0##*/}\" >> '" + shown.string() +
                                   "'\nfor a; do printf ' %s' \"$a\" >> '" + shown.string() + "'; done\n");
      // owner_all makes the fake program executable, so sh can find and run it through PATH.
      fs::permissions(bin / program, fs::perms::owner_all);
    }
    // -i clears the inherited environment, so PATH holds only the fake programs and DISPLAY exists
    // only when the case sets it.
    std::vector<std::string> env = {"-i", "PATH=" + bin.string()};
    if (c.display) env.push_back("DISPLAY=:0");
    // Default values are enough because showError needs only its title and its text; the text
    // carries a real newline.
    runWithDefinitions({}, "showError T 'a\nb'\n", dir.path(), env);
    // When no program ran, `shown` was never created and counts as empty. This is the expected
    // result with only a notification program or with no display.
    EXPECT_EQ(fs::exists(shown) ? readFile(shown) : "", c.shown) << c.name;
  }
}

// Finding the copies of the executable to stop takes a few processes, not one or more for every
// process on the machine (seconds on a desktop), and still finds them.
TEST_F(ShellUpdaterScript, StoppingCopiesLooksAtAllProcessesInOnePass) {
  TempDir dir;
  constexpr size_t kCrowd = 300;
  size_t present = runningProcesses();
  // If at least 300 processes already run, extra is 0 and the shell starts no sleeps.
  size_t extra = present < kCrowd ? kCrowd - present : 0;
  auto crowd = platform::Process::start(
      "/bin/sh", {"-c", "i=0; while [ $i -lt " + std::to_string(extra) + " ]; do sleep 120 & i=$((i+1)); done; wait"});
  ASSERT_TRUE(crowd) << crowd.error().detail;
  ASSERT_TRUE(waitUntil([&] { return runningProcesses() >= kCrowd; }, 60s));
  // A copy of sleep at the path given as the executable, so stopCopies has a process it must find
  // by that path.
  fs::copy_file("/bin/sleep", dir / "Corvane");
  auto copy = platform::Process::start((dir / "Corvane").string(), {"120"});
  ASSERT_TRUE(copy) << copy.error().detail;

  long long before = processesStarted();
  runWithDefinitions({.executable = (dir / "Corvane").string()}, "stopCopies\n", dir.path());
  // The growth of the fork counter bounds how many processes stopCopies started, with 300 / 3 =
  // 100 as the limit.
  long long started = processesStarted() - before;
  // Exiting within 10 s shows the copy was found and stopped.
  EXPECT_TRUE((*copy)->waitExited(10s));
  // Other programs on the machine start processes meanwhile too; a third of the crowd is far more
  // than they do in that time, and far less than the crowd itself.
  EXPECT_LT(started, static_cast<long long>(kCrowd / 3)) << started << " processes started";
  (void)(*crowd)->killGroup();
}
