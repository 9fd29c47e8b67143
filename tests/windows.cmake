# The suites of the Windows build, run under Wine by CTest (the toolchain sets Wine as the
# cross-compiling emulator, which test discovery uses too). GoogleTest is built from Debian's
# sources for the cross compiler. Suites that need App (which owns the local proxy) come with the
# window.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# A test CA and a certificate it signed for "localhost", made by the machine's openssl for the TLS
# origin the suites start (a program of the machine, which Wine runs).
set(TEST_TLS_DIR ${CMAKE_CURRENT_BINARY_DIR}/tls)
file(MAKE_DIRECTORY ${TEST_TLS_DIR})
file(WRITE ${TEST_TLS_DIR}/leaf.cnf "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
add_custom_command(OUTPUT ${TEST_TLS_DIR}/leaf.pem
  COMMAND openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Corvane Test CA"
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign"
  COMMAND openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=localhost"
  COMMAND openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 3650
    -extfile leaf.cnf
  WORKING_DIRECTORY ${TEST_TLS_DIR}
  VERBATIM)
# The one page the TLS origin serves, a whole answer.
file(WRITE ${TEST_TLS_DIR}/answer.http
  "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: close\r\n\r\nserved by s_server")
add_custom_target(test_tls_files DEPENDS ${TEST_TLS_DIR}/leaf.pem)

add_library(test_support STATIC support/fake_server.cpp support/fake_socks_server.cpp support/fake_forwarding_proxy.cpp
  support/win32/processes_win32.cpp support/win32/private_network_win32.cpp support/win32/test_tls_win32.cpp
  support/win32/machine_tls_origin.cpp support/win32/file_version_win32.cpp)
target_include_directories(test_support PUBLIC support)
target_compile_definitions(test_support PRIVATE CORVANE_TEST_TLS_DIR="${TEST_TLS_DIR}")
add_dependencies(test_support test_tls_files)
target_link_libraries(test_support PUBLIC corvane_core Boost::headers GTest::gtest GTest::gmock)
add_library(test_private_config OBJECT support/private_config_home.cpp)
target_include_directories(test_private_config PRIVATE support)
target_link_libraries(test_private_config PRIVATE GTest::gtest)

# Helper programs the suites start as child processes, carrying the version resource.
set(TEST_HOSTS_DIR ${CMAKE_CURRENT_BINARY_DIR}/hosts)
set(TEST_HOSTS)
foreach(source hosts_win32/child_host.cpp hosts/custom_file_host.cpp hosts_win32/fake_browser.cpp)
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE corvane_core corvane_version_resource)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TEST_HOSTS_DIR})
  list(APPEND TEST_HOSTS ${name})
endforeach()

set(WINDOWS_SUITES
  common/test_json_codec.cpp
  common/test_url.cpp
  common/test_report_escaped.cpp
  common/test_http_client_winhttp.cpp
  catalogue/test_proxy_entry.cpp
  catalogue/test_proxy_sources.cpp
  catalogue/test_anonymity.cpp
  catalogue/test_scan_tool_win32.cpp
  browser/test_browser_locale.cpp
  browser/test_device_identity.cpp
  browser/test_browser_session.cpp
  browser/test_browser_build.cpp
  update/test_version_windows.cpp
  update/test_update_rules.cpp
  update/test_update_scripts.cpp
  update/test_executable_image.cpp
  update/test_updater_launch_win32.cpp
  platform/test_win32_platform.cpp)
foreach(source ${WINDOWS_SUITES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE test_support test_private_config GTest::gtest_main corvane_version_resource)
  target_compile_definitions(${name} PRIVATE CORVANE_TEST_HOSTS_DIR="${TEST_HOSTS_DIR}"
    CORVANE_PROJECT_VERSION="${PROJECT_VERSION}"
    # No window program is built for Windows yet; the helper carries the same version resource.
    CORVANE_PROGRAM_PATH="${TEST_HOSTS_DIR}/child_host.exe")
  add_dependencies(${name} ${TEST_HOSTS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()
add_dependencies(test_scan_tool_win32 scan)
target_compile_definitions(test_browser_session PRIVATE FAKE_BROWSER="${TEST_HOSTS_DIR}/fake_browser.exe")

# The local proxy: its own suites and the Windows units'. Left out, as they test what Windows has
# not: test_dial (lookups through c-ares following /etc/resolv.conf and /etc/hosts, in network
# namespaces of the suite's own), test_malformed_requests (names in a network namespace, the
# process's descriptors under /proc) and test_load_release (splice's pipes under /proc). Cases
# that need TLS fakes (made with OpenSSL) skip.
set(LOCAL_PROXY_SUITES test_connection_reuse test_error_reply test_local_proxy_tool test_proxy_forward
  test_proxy_server test_proxy_tunnel test_route_switch test_socks_client test_socks_upstream
  test_standby_connections test_switch_barrier test_tls_upstream)
foreach(name ${LOCAL_PROXY_SUITES})
  add_executable(${name} local_proxy/${name}.cpp)
  target_link_libraries(${name} PRIVATE test_support test_private_config GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()
add_dependencies(test_local_proxy_tool local-proxy)
foreach(source local_proxy/test_proxy_parts.cpp local_proxy/test_name_resolver_win32.cpp local_proxy/test_dial_win32.cpp
    local_proxy/test_socket_checks_win32.cpp local_proxy/test_tls_schannel_win32.cpp)
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE corvane_local_proxy test_support GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()
