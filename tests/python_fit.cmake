# Observations, comparison and fits from Python (python/tests/test_fit.py,
# test_compare.py, test_observations.py) with the compiled module: the build
# tree's package first on PYTHONPATH, the source tree's python/ after it for
# the tests; run from the build folder so that the source package does not
# shadow the built one.  Each fit is a minute or so of 60-s runs.
if(TARGET ufp_python)
  add_test(NAME python_fit
           COMMAND ${UFP_PYTHON_EXECUTABLE} -m unittest -v tests.test_observations
                   tests.test_compare tests.test_fit
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(python_fit PROPERTIES
    ENVIRONMENT "UFPBOX=$<TARGET_FILE:ufpbox>;UFP_REQUIRE_CORE=1;PYTHONPATH=${CMAKE_BINARY_DIR}/python:${CMAKE_SOURCE_DIR}/python"
    LABELS long TIMEOUT 1800)
endif()
