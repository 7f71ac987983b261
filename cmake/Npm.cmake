# npm projects inside the repository: install their locked dependencies as part of the build, and run
# their test scripts from CTest.

find_program(NPM_EXECUTABLE npm REQUIRED)
# Stamps live here; `cmake -E touch` does not create directories.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/npm)

# Creates target <name>_npm_ci that runs `npm ci` in <dir> whenever its package-lock.json changes.
function(velmo_npm_ci name dir)
  set(stamp ${CMAKE_BINARY_DIR}/npm/${name}.stamp)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/npm)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${dir}
    DEPENDS ${dir}/package.json ${dir}/package-lock.json
    COMMENT "npm ci in ${dir}"
    VERBATIM)
  add_custom_target(${name}_npm_ci ALL DEPENDS ${stamp})
endfunction()

# Registers `npm test` in <dir> as one CTest test labelled "node".
function(velmo_npm_test name dir timeout)
  add_test(NAME ${name} COMMAND ${NPM_EXECUTABLE} test --silent WORKING_DIRECTORY ${dir})
  set_tests_properties(${name} PROPERTIES LABELS node TIMEOUT ${timeout}
    ENVIRONMENT "VELMO_BUILD_DIR=${CMAKE_BINARY_DIR};VELMO_CLOUD_SERVER=${VELMO_TEST_CLOUD_SERVER}")
endfunction()
