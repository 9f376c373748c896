# What `cmake --install` puts in place, and the Debian package CPack makes of it.
# Only the tool, its documentation, and its systemd units and their settings are installed: the
# simulator and the tests stay in the build directory.

include(GNUInstallDirs)

set(ORVEL_PACKAGE_MAINTAINER "Orvel Robotics <packages@orvel-fms.example.com>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")
# Debian's package architecture. A cross build names it in its toolchain file; a native build
# asks dpkg.
set(ORVEL_DEB_ARCH "" CACHE STRING "Debian architecture of the package (empty: dpkg's own)")
# Depends of a package whose binary dpkg-shlibdeps cannot read (a cross build); empty: computed.
set(ORVEL_DEB_DEPENDS "" CACHE STRING "Depends field to use instead of dpkg-shlibdeps")

set(_orvel_packaging_src "${PROJECT_SOURCE_DIR}/packaging")
set(_orvel_packaging_gen "${PROJECT_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${_orvel_packaging_gen}")

# Debian wants the manual page and the changelog compressed with gzip -9n (no name, no time
# stamp, so the bytes depend on the text alone), and CPack compresses nothing itself. They are
# made while configuring, so that an install works whatever targets were built; an edited man
# page configures again.
function(_orvel_gzip input output)
  execute_process(
    COMMAND gzip -9n -c "${input}"
    OUTPUT_FILE "${output}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${input} failed")
  endif()
endfunction()

set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${_orvel_packaging_src}/orvel.1" "${_orvel_packaging_src}/changelog.in")
_orvel_gzip("${_orvel_packaging_src}/orvel.1" "${_orvel_packaging_gen}/orvel.1.gz")

# The changelog's newest entry carries this build's version, dated with its commit.
if(NOT ORVEL_VERSION_DATE)
  string(TIMESTAMP ORVEL_VERSION_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file("${_orvel_packaging_src}/changelog.in" "${_orvel_packaging_gen}/changelog" @ONLY)
_orvel_gzip("${_orvel_packaging_gen}/changelog" "${_orvel_packaging_gen}/changelog.gz")

install(TARGETS orvel RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${_orvel_packaging_gen}/orvel.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${_orvel_packaging_src}/orvel.bash"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME orvel)
install(FILES "${_orvel_packaging_src}/_orvel"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions")
# The sync service and timer, and their settings: where Debian 12 keeps units and the settings
# of packaged services, whatever the prefix (systemd reads no other place for them). The
# settings file is the administrator's to edit, so the package marks it as a conffile.
install(FILES "${_orvel_packaging_src}/orvel-sync@.service" "${_orvel_packaging_src}/orvel-sync@.timer"
        DESTINATION /lib/systemd/system)
install(FILES "${_orvel_packaging_src}/default-orvel" DESTINATION /etc/default RENAME orvel)
file(WRITE "${_orvel_packaging_gen}/conffiles" "/etc/default/orvel\n")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${_orvel_packaging_src}/copyright"
              "${_orvel_packaging_gen}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# Checks of the shipped texts that need no build: the man page and the bash completion.
if(ORVEL_TESTS)
  find_program(MANDOC_PROGRAM mandoc)
  if(MANDOC_PROGRAM)
    add_test(NAME packaging.man_page_lint
             COMMAND "${MANDOC_PROGRAM}" -T lint -W warning "${_orvel_packaging_src}/orvel.1")
  endif()
  add_test(NAME packaging.bash_completion
           COMMAND bash "${_orvel_packaging_src}/tests/bash_completion.sh"
                   "${_orvel_packaging_src}/orvel.bash")
  add_test(NAME packaging.docs_agree
           COMMAND bash "${_orvel_packaging_src}/tests/docs_agree.sh" "${PROJECT_SOURCE_DIR}")
  set_tests_properties(packaging.bash_completion packaging.docs_agree PROPERTIES
                       LABELS "packaging;quick")
  if(MANDOC_PROGRAM)
    set_tests_properties(packaging.man_page_lint PROPERTIES LABELS "packaging;quick")
  endif()
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvel)
set(CPACK_PACKAGE_VERSION "${ORVEL_VERSION_TEXT}")
set(CPACK_PACKAGE_CONTACT "${ORVEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "connects a robot computer to the Orvel fleet management service")
# Debian shows the long description as it stands: lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "orvel enrols a robot's Linux computer, usually a ROS 1 or ROS 2 host, with
the Orvel fleet management service, installs and configures the robot agent
that the fleet uses, uploads and downloads the robot's map, and pulls the
fleet's task schedules. It is one executable with no daemon: each run performs
one command, prints its progress and ends.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(ORVEL_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${ORVEL_DEB_ARCH}")
endif()
if(ORVEL_DEB_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${ORVEL_DEB_DEPENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# Control files get the modes Debian's policy gives them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_orvel_packaging_gen}/conffiles")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
include(CPack)
