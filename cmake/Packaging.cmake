# Installation and Debian packages.
#
#   cmake --install BUILD [--prefix DIR]   installs
#     lib/<arch>/libkacredbox.so.1.0.0 with its links .so.1 and .so (<arch>:
#       Debian's multiarch folder with prefix /usr, natively as in the cross
#       build, whose toolchain file sets it)
#     include/kacredbox/store/kacredbox.h and every header it includes, with
#       their paths below the source tree (callers write
#       #include "store/kacredbox.h")
#     lib/<arch>/pkgconfig/kacredbox.pc
#     lib/<arch>/cmake/kacredbox/  (find_package(kacredbox) ->
#       kacredbox::kacredbox)
#     bin/credbox, share/man/man1/credbox.1.gz and
#       share/bash-completion/completions/credbox
#     /lib/systemd/system/credbox-renew.service and .timer (disabled)
#     share/doc/<package>/copyright and changelog.gz for each package
#   cpack -G DEB (in BUILD)                makes three packages for the
#     architecture of the build (amd64, or armhf when cross-built):
#     libkacredbox1 (runtime), libkacredbox-dev (development), credbox (tool).
#     They are clean under lintian: the runtime package runs ldconfig through
#     a dpkg trigger and has no maintainer scripts.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kacredbox)
set(KA_INSTALL_HEADERDIR ${CMAKE_INSTALL_INCLUDEDIR}/kacredbox)

# --- The library ------------------------------------------------------------

target_compile_features(kacredbox INTERFACE cxx_std_17)
install(TARGETS kacredbox EXPORT kacredboxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${KA_INSTALL_HEADERDIR})

# --- The public header and what it includes ----------------------------------

# Follows the quoted includes from store/kacredbox.h through the tree, so that
# the installed set stays complete when a header gains an include.
function(ka_public_headers out)
  set(pending store/kacredbox.h)
  set(found)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST found)
      continue()
    endif()
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "public header ${header} is included but missing")
    endif()
    list(APPEND found ${header})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

ka_public_headers(KA_PUBLIC_HEADERS)
foreach(header ${KA_PUBLIC_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${KA_INSTALL_HEADERDIR}/${folder}
    COMPONENT development)
endforeach()

# --- pkg-config -----------------------------------------------------------

# Written when installing, so that its paths name the prefix actually
# installed into (cmake --install --prefix, or /usr for the packages).
set(ka_pc_work ${PROJECT_BINARY_DIR}/kacredbox.pc.install)
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(KA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KA_PC_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
  set(KA_PC_INCLUDEDIR \"\${CMAKE_INSTALL_PREFIX}/${KA_INSTALL_HEADERDIR}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/kacredbox.pc.in\" \"${ka_pc_work}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"${ka_pc_work}\" RENAME kacredbox.pc)
" COMPONENT development)

# --- CMake package ----------------------------------------------------------

install(EXPORT kacredboxTargets NAMESPACE kacredbox:: DESTINATION ${KA_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kacredboxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kacredboxConfig.cmake INSTALL_DESTINATION ${KA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kacredboxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kacredboxConfig.cmake ${PROJECT_BINARY_DIR}/kacredboxConfigVersion.cmake
  DESTINATION ${KA_INSTALL_CMAKEDIR} COMPONENT development)

# --- Manual page, completion and package documents -------------------------

# The package maintainer, also named in the changelog. Set it to the address
# that answers for the packages.
set(KA_PACKAGE_MAINTAINER "libkacredbox maintainers <libkacredbox@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")
# The changelog's date: SOURCE_DATE_EPOCH when set (reproducible builds),
# otherwise the time of configuration.
string(TIMESTAMP KA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(ka_package_source ${PROJECT_SOURCE_DIR}/tools/package)
set(ka_package_work ${PROJECT_BINARY_DIR}/package-files)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/tools/credbox/credbox.1 ${ka_package_source}/changelog.in
  ${ka_package_source}/shlibs.in)
configure_file(${ka_package_source}/changelog.in ${ka_package_work}/changelog @ONLY)
configure_file(${ka_package_source}/shlibs.in ${ka_package_work}/shlibs @ONLY)
configure_file(${ka_package_source}/triggers ${ka_package_work}/triggers COPYONLY)

# Debian keeps manual pages and changelogs compressed, without a time stamp.
find_program(KA_GZIP gzip REQUIRED)
foreach(file ${PROJECT_SOURCE_DIR}/tools/credbox/credbox.1 ${ka_package_work}/changelog)
  get_filename_component(name ${file} NAME)
  execute_process(COMMAND ${KA_GZIP} -9nc ${file} OUTPUT_FILE ${ka_package_work}/${name}.gz
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

install(FILES ${ka_package_work}/credbox.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/tools/credbox/credbox-completion.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME credbox COMPONENT tool)
# The daily renewal (credbox renew --due), disabled: no maintainer script
# enables the timer; whoever wants it names the server in
# /etc/default/credbox-renew and enables credbox-renew.timer.
install(FILES ${ka_package_source}/credbox-renew.service ${ka_package_source}/credbox-renew.timer
  DESTINATION /lib/systemd/system COMPONENT tool)
# Each package carries its own copyright file and changelog.
foreach(component_package runtime:libkacredbox${PROJECT_VERSION_MAJOR} development:libkacredbox-dev tool:credbox)
  string(REPLACE ":" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${ka_package_source}/copyright ${ka_package_work}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# --- Debian packages ---------------------------------------------------------

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|ARM)")
  set(KA_DEB_ARCHITECTURE armhf)
else()
  set(KA_DEB_ARCHITECTURE amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kacredbox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "libkacredbox")
set(CPACK_PACKAGE_CONTACT "${KA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KA_PACKAGE_MAINTAINER}")
# No package-wide summary: CPack would put it in front of every package's
# description, and each package has a synopsis of its own (the first line
# of its component description).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KA_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# The same dependencies for both architectures: dpkg-shlibdeps cannot judge
# a cross build, whose C library comes from the cross toolchain's package.
# The minimum versions are those of the symbols the binaries use when built
# on Debian 12 with GCC 12 and OpenSSL 3.0.
set(ka_deb_system_depends "libc6 (>= 2.34), libgcc-s1 (>= 3.5), libssl3 (>= 3.0.0), libstdc++6 (>= 12)")
set(ka_deb_exact "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkacredbox${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${ka_deb_system_depends}")
# The shlibs file is written here rather than generated: CPack's generated
# one comes with postinst and postrm scripts that call ldconfig, where
# Debian runs ldconfig once through a dpkg trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${ka_package_work}/shlibs ${ka_package_work}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "certificate store of a controller's wireless configuration\nlibkacredbox.so.1 keeps trusted CA certificates, and client certificates with\ntheir private keys and key passwords, in a directory store usable by OpenSSL.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkacredbox-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libkacredbox${PROJECT_VERSION_MAJOR} ${ka_deb_exact}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "development files of the libkacredbox certificate store\nThe public header store/kacredbox.h with the headers it includes, the\nlibrary link, a pkg-config file (kacredbox) and a CMake package\n(find_package(kacredbox), target kacredbox::kacredbox).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME credbox)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
# The tool loads the library at run time (no DT_NEEDED entry), so the
# dependency is stated here.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libkacredbox${PROJECT_VERSION_MAJOR} ${ka_deb_exact}, ${ka_deb_system_depends}")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "command-line tool for the libkacredbox certificate store\ncredbox lists, shows, imports (PEM, DER, PKCS#12), verifies, exports, checks\nand removes the certificates of the store, and writes the supplicant\nconfiguration for a stored client certificate. A manual page and bash\ncompletion come with it.")

include(CPack)
