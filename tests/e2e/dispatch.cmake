# The reference runs and the tests of the lane functions on every vector path
# (scalar, AVX2, AVX-512) this CPU can run; a path it lacks is skipped.
set(UFP_SIMD_PATHS scalar avx2 avx512)
set(UFP_ALL_PROCESSES --set legacy_chain=1 --set ufp_emiss=1 --set ufp=1 --set advecufp=1 --set gasexch=1
    --set deposition=1 --set coagulation=1)
set(UFP_SECOND_STAGE --set legacy_chain=1 --set park=1 --set ntraj=1820 --set cond2=1 --set lag2=0 --set exchange2=1
    --set mix2=1 --set gasdil2=1 --set gasexch2=1)
foreach(path ${UFP_SIMD_PATHS})
  set(on_path ${E2E}/on_simd_path.sh ${path} $<TARGET_FILE:ufpbox>)
  add_test(NAME e2e_default_same_as_reference_${path}
           COMMAND ${on_path} ${E2E}/same_as_reference.sh $<TARGET_FILE:ufpbox>
                   ${UFP_TEST_DATA_DIR}/ref_default)
  add_test(NAME e2e_all_processes_same_as_reference_${path}
           COMMAND ${on_path} ${E2E}/same_as_reference.sh $<TARGET_FILE:ufpbox>
                   ${UFP_TEST_DATA_DIR}/ref_all_processes ${UFP_ALL_PROCESSES})
  add_test(NAME e2e_second_stage_same_as_reference_${path}
           COMMAND ${on_path} ${E2E}/same_as_reference.sh $<TARGET_FILE:ufpbox>
                   ${UFP_TEST_DATA_DIR}/ref_second_stage ${UFP_SECOND_STAGE})
  # The lane functions against the C library on this path (the exp test of
  # the CPU's own path does not apply to a forced one).
  add_test(NAME lane_functions_${path}
           COMMAND ${on_path} $<TARGET_FILE:ufptests>
                   --gtest_filter=ExpMany.*:PowMany.*:PowCube.*:PowThird.*:SimdPaths.*-ExpMany.LanePathActiveWhereTheCpuHasIt)
  set_tests_properties(e2e_default_same_as_reference_${path}
    e2e_all_processes_same_as_reference_${path} e2e_second_stage_same_as_reference_${path}
    lane_functions_${path}
    PROPERTIES SKIP_RETURN_CODE 77 LABELS long TIMEOUT 2400)
endforeach()
