# The version text of the build, used by `orvel version` and stamped into the package.
#
# A release is the commit tagged v<PROJECT_VERSION>. Any other commit of a Git checkout gets
# "+git<commit date, UTC>.<short hash>" appended: the text still starts with a digit, names the
# exact commit, and later snapshots sort after earlier ones in dpkg's version order.
# A source tree without Git metadata is taken as the release itself.

set(ORVEL_VERSION_TEXT "${PROJECT_VERSION}")
set(ORVEL_COMMIT "")

find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --verify -q HEAD
    OUTPUT_VARIABLE _orvel_head OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _orvel_head_rc ERROR_QUIET)
  if(_orvel_head_rc EQUAL 0)
    set(ORVEL_COMMIT "${_orvel_head}")
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --verify -q
              "refs/tags/v${PROJECT_VERSION}^{commit}"
      OUTPUT_VARIABLE _orvel_tagged OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT _orvel_tagged STREQUAL _orvel_head)
      # The committer date in UTC, so that the text does not depend on the builder's time zone.
      execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC
                "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --abbrev=7
                "--date=format-local:%Y%m%d" "--format=%cd.%h" HEAD
        OUTPUT_VARIABLE _orvel_snapshot OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE _orvel_snapshot_rc ERROR_QUIET)
      if(_orvel_snapshot_rc EQUAL 0 AND _orvel_snapshot MATCHES "^[0-9]+\\.[0-9a-f]+$")
        string(APPEND ORVEL_VERSION_TEXT "+git${_orvel_snapshot}")
      endif()
    endif()
    # The commit's date dates the changelog entry, so the package does not depend on the day it
    # was built.
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%cD HEAD
      OUTPUT_VARIABLE ORVEL_VERSION_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A new commit or checkout reconfigures, so the text follows HEAD. Tagging moves no HEAD:
    # configure again after tagging (scripts/package always does).
    foreach(_orvel_ref HEAD logs/HEAD)
      execute_process(
        COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --path-format=absolute
                --git-path "${_orvel_ref}"
        OUTPUT_VARIABLE _orvel_ref_path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(_orvel_ref_path AND EXISTS "${_orvel_ref_path}")
        set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                     "${_orvel_ref_path}")
      endif()
    endforeach()
  endif()
endif()

message(STATUS "orvel version: ${ORVEL_VERSION_TEXT}")

# Only one small source includes the generated header, so a new commit recompiles one file.
configure_file("${PROJECT_SOURCE_DIR}/cmake/version_info.hpp.in"
               "${PROJECT_BINARY_DIR}/generated/version_info.hpp" @ONLY)
