# The Debian package, made by CPack from the install rules of a Release
# build: `cmake --build <build> --target package`. Its dependencies are
# those dpkg-shlibdeps finds for the installed programs and libraries, and
# the programs the maintainer scripts and the services call.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keepline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}.0)
set(CPACK_PACKAGE_VENDOR "Morvane Holdwerks")
set(CPACK_PACKAGE_CONTACT "Morvane Holdwerks <packages@keepline.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "backup suite with scheduler, backup and continuous protection services")
set(CPACK_PACKAGE_DESCRIPTION "Qvr Keepline 5: file backup sets, disk and partition images, continuous
protection of folders, remote agents and a job converter. The scheduler,
the backup service and the continuous protection service run as system
services; jobs, reports and catalogs are kept under
/var/lib/Morvane Holdwerks/Qvr Keepline 5.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Called at run time by the programs and by the maintainer scripts; the
# image engine's checks and the optical drives' tools stay recommendations.
# libblkid1 (the disk discovery) and libburn4 (the optical writers) are named
# as well as found by shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, dbus, init-system-helpers (>= 1.52), libblkid1, libburn4")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dosfstools, ntfs-3g, xorriso")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
  ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(WARNING "CMAKE_INSTALL_PREFIX is ${CMAKE_INSTALL_PREFIX}: a package made from this build "
    "installs under ${CPACK_PACKAGING_INSTALL_PREFIX}, where its libSkinForm.so would not find the skin. "
    "Configure with -DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX} to make the package.")
endif()
set(CPACK_SET_DESTDIR OFF)
include(CPack)
