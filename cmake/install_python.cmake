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
# The package's files with its subpackages' folders.
file(INSTALL "${UFP_SOURCE_DIR}/python/ufpbox/" DESTINATION "$ENV{DESTDIR}${site_dir}/ufpbox"
     FILES_MATCHING PATTERN "*.py" PATTERN "*.pyi" PATTERN "py.typed"
     PATTERN "__pycache__" EXCLUDE)
# The compiled extension, where the build made one.
file(GLOB ext_files "${UFP_BINARY_DIR}/python/ufpbox/_core*.so")
file(INSTALL ${ext_files} DESTINATION "$ENV{DESTDIR}${site_dir}/ufpbox")
# Its distribution metadata, as pip would write it: the version, the
# commands and the xarray engine "ufpbox" (xarray finds engines by their
# entry points).
set(dist "$ENV{DESTDIR}${site_dir}/ufpbox-${UFP_VERSION}.dist-info")
file(WRITE "${dist}/METADATA" "Metadata-Version: 2.1\nName: ufpbox\nVersion: ${UFP_VERSION}\n")
file(WRITE "${dist}/entry_points.txt"
     "[console_scripts]\nufpfit = ufpbox.ufpfit:main\nufpplot = ufpbox.ufpplot:main\n"
     "ufpread = ufpbox.ufpread:main\n\n"
     "[xarray.backends]\nufpbox = ufpbox.backend:UfpboxBackendEntrypoint\n")
file(WRITE "${dist}/INSTALLER" "cmake\n")
message(STATUS "Python package ufpbox: ${site_dir}/ufpbox")
