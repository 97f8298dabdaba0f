# A sweep on parallel threads against single runs of the same pairs.
add_test(NAME e2e_sweep_matches_single_runs
         COMMAND ${E2E}/sweep_matches_single_runs.sh $<TARGET_FILE:ufpbox>)
set_tests_properties(e2e_sweep_matches_single_runs PROPERTIES LABELS long TIMEOUT 1800)
