# libFuzzer targets for the readers of outside input; built only in the sanitizer tree (QUOREL_FUZZ).
# Each tests/fuzz/<name>.cpp is one target, fuzz_<name>, with its seed corpus in tests/fuzz/corpus/<name>.
# ctest replays every seed once, so a fixed fault stays fixed; scripts/fuzz runs each target for a
# bounded time.
file(GLOB _fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
foreach(source IN LISTS _fuzz_sources)
  get_filename_component(name ${source} NAME_WE)
  add_executable(fuzz_${name} ${source})
  # The command table's dispatch needs the program layer; every other reader, the core.
  if(name STREQUAL "ipc_dispatch")
    target_link_libraries(fuzz_${name} PRIVATE quorel_program quorel_settings)
  else()
    target_link_libraries(fuzz_${name} PRIVATE quorel_core quorel_settings)
  endif()
  # The unit tests' file helpers and fakes.
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME fuzz_${name}_seeds COMMAND fuzz_${name} -runs=0 ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
endforeach()
