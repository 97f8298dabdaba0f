# Installs the Python package ufpbox where the system Python finds it for the
# prefix of this install (decided now, at install time, since
# `cmake --install --prefix` may name another prefix than the configured one).
execute_process(COMMAND "${UFP_INSTALL_PYTHON}" "${UFP_SOURCE_DIR}/cmake/python_site.py"
                        "${CMAKE_INSTALL_PREFIX}"
                OUTPUT_VARIABLE site_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR site_dir STREQUAL "")
  message(FATAL_ERROR "cannot ask ${UFP_INSTALL_PYTHON} where Python packages go")
endif()
file(GLOB py_files "${UFP_SOURCE_DIR}/python/ufpbox/*.py" "${UFP_SOURCE_DIR}/python/ufpbox/*.pyi"
                   "${UFP_SOURCE_DIR}/python/ufpbox/py.typed")
# The compiled extension, where the build made one.
file(GLOB ext_files "${UFP_BINARY_DIR}/python/ufpbox/_core*.so")
file(INSTALL ${py_files} ${ext_files} DESTINATION "$ENV{DESTDIR}${site_dir}/ufpbox")
message(STATUS "Python package ufpbox: ${site_dir}/ufpbox")
