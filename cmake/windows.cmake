# The Windows build's libraries, included by the top-level CMakeLists.txt when cross-building with
# cmake/toolchain-mingw64.cmake. Debian packages none of the Linux build's libraries for mingw but
# the header-only ones, so Boost and nlohmann/json come from the host's headers, GoogleTest is
# built from Debian's sources, and the rest is Windows' own (WinHTTP, version.dll, the shell).
enable_language(RC)

# Windows 10 and later, the wide-character API, and <windows.h> without min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# The host's /usr/include holds glibc's headers too, which must not reach the cross compiler: a
# folder of the build tree holds links to the two header-only libraries and nothing else.
set(CORVANE_HOST_HEADERS ${CMAKE_BINARY_DIR}/host_headers)
file(MAKE_DIRECTORY ${CORVANE_HOST_HEADERS})
foreach(library boost nlohmann)
  if(NOT EXISTS /usr/include/${library})
    message(FATAL_ERROR "/usr/include/${library} is missing: scripts/install-deps.sh windows installs it")
  endif()
  file(CREATE_LINK /usr/include/${library} ${CORVANE_HOST_HEADERS}/${library} SYMBOLIC)
endforeach()

add_library(corvane_host_boost INTERFACE)
target_include_directories(corvane_host_boost SYSTEM INTERFACE ${CORVANE_HOST_HEADERS})
# Asio on Windows uses Winsock and the completion-port extensions.
target_link_libraries(corvane_host_boost INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS corvane_host_boost)

add_library(corvane_host_json INTERFACE)
target_include_directories(corvane_host_json SYSTEM INTERFACE ${CORVANE_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS corvane_host_json)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# ICU is not built for Windows: the browser's locale takes its tables from the build machine's ICU,
# made by a small host program when the build is configured.
set(CORVANE_LOCALE_TABLES ${CMAKE_BINARY_DIR}/generated/locale_tables.inc)
set(generator ${CMAKE_BINARY_DIR}/host_tools/locale_tables)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host_tools)
execute_process(
  COMMAND c++ -std=c++17 -O1 ${PROJECT_SOURCE_DIR}/cmake/locale_tables.cpp -o ${generator} -licuuc -licui18n
  RESULT_VARIABLE built ERROR_VARIABLE errors)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "The host's ICU (libicu-dev) and c++ are needed for the locale tables:\n${errors}")
endif()
execute_process(COMMAND ${generator} ${CORVANE_LOCALE_TABLES} RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "The locale tables could not be made")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/locale_tables.cpp)
