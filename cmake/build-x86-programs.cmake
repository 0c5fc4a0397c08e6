# cmake -DSOURCE=DIR -P build-x86-programs.cmake: the 32-bit programs, built
# in their own tree (build/windows, configured from its preset where it is
# not yet), for the 64-bit tree's tests.
if(NOT EXISTS ${SOURCE}/build/windows/CMakeCache.txt)
    execute_process(COMMAND ${CMAKE_COMMAND} --preset windows WORKING_DIRECTORY ${SOURCE} COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${SOURCE}/build/windows --target Relauncher RelauncherCheck
                COMMAND_ERROR_IS_FATAL ANY)
