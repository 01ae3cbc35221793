# The host, tested as a program of its own: built from host/ without App, which it loads.
file(GLOB HOST_SOURCES ${CMAKE_SOURCE_DIR}/host/*.cpp ${CMAKE_SOURCE_DIR}/host/plugins/*.cpp)
list(FILTER HOST_SOURCES EXCLUDE REGEX "/main\\.cpp$")
add_executable(host_window_test ${CMAKE_CURRENT_SOURCE_DIR}/host/host_window_test.cpp ${HOST_SOURCES})
target_include_directories(host_window_test PRIVATE ${CMAKE_SOURCE_DIR}/host ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(host_window_test PRIVATE Qt6::Widgets Qt6::Network Qt6::Test)
target_compile_definitions(host_window_test PRIVATE KESTROVA_DESKTOP_ID="app.kestrova.Kestrova")
add_dependencies(host_window_test App)
add_test(NAME host_window_test COMMAND sh ${KESTROVA_OWN_HOME} $<TARGET_FILE:host_window_test>)
set_tests_properties(host_window_test PROPERTIES LABELS host ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# One Kestrova per session: the program itself, started more than once.
add_executable(host_single_instance_test ${CMAKE_CURRENT_SOURCE_DIR}/host/host_single_instance_test.cpp
  ${CMAKE_SOURCE_DIR}/host/single_instance.cpp ${CMAKE_SOURCE_DIR}/host/single_instance.h)
target_include_directories(host_single_instance_test PRIVATE ${CMAKE_SOURCE_DIR}/host)
target_link_libraries(host_single_instance_test PRIVATE Qt6::Widgets Qt6::Network Qt6::Test)
target_compile_options(host_single_instance_test PRIVATE ${KESTROVA_WARNINGS})
target_compile_definitions(host_single_instance_test PRIVATE KESTROVA_HOST_BIN="$<TARGET_FILE:Kestrova>")
add_dependencies(host_single_instance_test Kestrova App)
add_test(NAME host_single_instance_test COMMAND sh ${KESTROVA_OWN_HOME} $<TARGET_FILE:host_single_instance_test>)
set_tests_properties(host_single_instance_test PROPERTIES LABELS host TIMEOUT 600
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# The two deliverables stay separate: the executable must not need the App library.
add_test(NAME host_does_not_link_app
  COMMAND bash -c "readelf -d \"$1\" | grep -q NEEDED && ! readelf -d \"$1\" | grep NEEDED | grep -qi 'libApp' && readelf -d \"$2\" | grep -q SONAME && nm -D --defined-only \"$2\" | grep -q ' kestrovaAppMain$'"
          _ $<TARGET_FILE:Kestrova> $<TARGET_FILE:App>)
set_tests_properties(host_does_not_link_app PROPERTIES LABELS host)
