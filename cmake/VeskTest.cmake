include(GoogleTest)

# Registers the GoogleTest executable `target` with CTest: one CTest test per executable, except
# under ThreadSanitizer, where every case runs in its own process. TSan keeps lock-order history
# by address, and a std::mutex on the stack of one case shares its address with an unrelated one
# of the next case, which reads as a lock-order inversion.
function(vesk_add_gtest target)
  if(VESK_SANITIZE MATCHES "thread")
    gtest_discover_tests(${target} TEST_PREFIX "${target}." NO_PRETTY_VALUES NO_PRETTY_TYPES
                         DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
  else()
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 600)
  endif()
endfunction()
