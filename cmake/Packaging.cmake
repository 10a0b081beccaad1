# Installation and Debian packages.
#
#   cmake --install BUILD [--prefix DIR]   installs
#     lib/<arch>/libkacredbox.so.1.0.0 with its links .so.1 and .so (<arch>:
#       GNUInstallDirs' multiarch folder natively on Debian with prefix /usr,
#       none in a cross build, whose packages use /usr/lib)
#     include/kacredbox/store/kacredbox.h and every header it includes, with
#       their paths below the source tree (callers write
#       #include "store/kacredbox.h")
#     lib/<arch>/pkgconfig/kacredbox.pc
#     lib/<arch>/cmake/kacredbox/  (find_package(kacredbox) ->
#       kacredbox::kacredbox)
#     bin/credbox
#   cpack -G DEB (in BUILD)                makes three packages for the
#     architecture of the build (amd64, or armhf when cross-built):
#     libkacredbox1 (runtime), libkacredbox-dev (development), credbox (tool).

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
set(CPACK_PACKAGE_CONTACT "libkacredbox maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Certificate store of the controller's wireless configuration")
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
# A shlibs file, and the ldconfig calls of postinst and postrm.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only the runtime holds a shared object
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Certificate store of the controller's wireless configuration\nlibkacredbox.so.1 keeps trusted CA certificates, and client certificates with\ntheir private keys and key passwords, in a directory store usable by OpenSSL.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkacredbox-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libkacredbox${PROJECT_VERSION_MAJOR} ${ka_deb_exact}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Development files of libkacredbox\nThe public header store/kacredbox.h with the headers it includes, the\nlibrary link, a pkg-config file (kacredbox) and a CMake package\n(find_package(kacredbox), target kacredbox::kacredbox).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME credbox)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
# The tool loads the library at run time (no DT_NEEDED entry), so the
# dependency is stated here.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libkacredbox${PROJECT_VERSION_MAJOR} ${ka_deb_exact}, ${ka_deb_system_depends}")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "Command-line tool for the libkacredbox certificate store\ncredbox lists, shows, imports (PEM, DER, PKCS#12), checks and removes the\ncertificates of the store.")

include(CPack)
