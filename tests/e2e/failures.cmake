# Runs that cannot write their results, and odd run parameters, through the
# program itself with real files.  Each run stops early or is short (the
# second-stage case runs without condensation), so these also run in the
# sanitizer build.
find_program(UFP_BASH NAMES bash REQUIRED)
set(failure_tests)
foreach(case read_only_dir below_a_file not_a_dir limit_at_start limit_mid_run limit_full_precision
             small_tmpfs)
  add_test(NAME e2e_output_failure_${case}
           COMMAND ${UFP_BASH} ${E2E}/output_failure.sh $<TARGET_FILE:ufpbox> ${case})
  list(APPEND failure_tests e2e_output_failure_${case})
endforeach()
foreach(case second_run_same_folder links_and_odd_files replaces_earlier_files deleted_file
             deleted_folder clock_never_advances spike_of_tiny_steps settings_out_of_range
             nonfinite_block unit_written_twice sigint sigterm)
  add_test(NAME e2e_run_fault_${case}
           COMMAND ${UFP_BASH} ${E2E}/run_faults.sh $<TARGET_FILE:ufpbox> ${case})
  list(APPEND failure_tests e2e_run_fault_${case})
endforeach()
foreach(case three_ways print_config manifest_completed manifest_failed manifest_time_limit
             manifest_interrupted progress_on_terminal)
  add_test(NAME e2e_run_records_${case}
           COMMAND ${UFP_BASH} ${E2E}/run_records.sh $<TARGET_FILE:ufpbox> ${case})
  list(APPEND failure_tests e2e_run_records_${case})
endforeach()
foreach(case signals file_size_limit closed_pipe closed_descriptors hostile_bytes stdout_errors
             config_files console_text resume_tampered lock_deleted stale_netcdf
             netcdf_size_limit rough_edges)
  add_test(NAME e2e_reliability_${case}
           COMMAND ${UFP_BASH} ${E2E}/reliability.sh $<TARGET_FILE:ufpbox> ${case})
  list(APPEND failure_tests e2e_reliability_${case})
endforeach()
add_test(NAME e2e_run_parameters_odd_values
         COMMAND ${UFP_BASH} ${E2E}/run_parameters.sh $<TARGET_FILE:ufpbox>)
list(APPEND failure_tests e2e_run_parameters_odd_values)
# 77: the case cannot be set up on this machine (no setpriv as root, or a
# /nonexistent folder that exists).
set_tests_properties(${failure_tests} PROPERTIES LABELS failure TIMEOUT 600 SKIP_RETURN_CODE 77)
