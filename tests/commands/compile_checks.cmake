# A wrapper that reads a key its command's catalogue row lacks, or reads it
# as another type, must not build. Each case compiles one small file (syntax
# only) and passes when the compiler stops on the check's message.
set(GD_KEY_CHECKS ${CMAKE_CURRENT_LIST_DIR}/compile_checks/key_checks.cc)
foreach(check "UnknownKey|1|argument key not in this command's catalogue row"
              "OtherType|2|argument read as another type than its catalogue row gives")
  string(REPLACE "|" ";" check "${check}")
  list(GET check 0 name)
  list(GET check 1 case)
  list(GET check 2 message)
  add_test(NAME CommandArgsBuild.${name}IsABuildError
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -DGD_CASE=${case} -I${CMAKE_SOURCE_DIR}/src
                   ${GD_KEY_CHECKS})
  set_tests_properties(CommandArgsBuild.${name}IsABuildError PROPERTIES PASS_REGULAR_EXPRESSION "${message}")
endforeach()
