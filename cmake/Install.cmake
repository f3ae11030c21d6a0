# How the product is installed: the programs and the libraries they load from
# their own folder side by side in one private folder, as they sit in the
# build's bin/; the programs a person types also on the PATH; the bus files
# and the defaults of etc/keepline/ where the system looks for them. No test,
# benchmark or build tool is installed.
include(GNUInstallDirs)

set(KEEPLINE_INSTALL_LIBEXEC "lib/keepline")
set(KEEPLINE_INSTALLED_PROGRAMS
  Vaultsvc QvrAgendasvc Twinsvc Svcwarden Peerlisthost Mailnote Promptbox
  Jobconv KeeplineDiskTool Vaultcmd KeeplineJobFiles KeeplineNodeArchive Vaultdesk ShadowRestore)
set(KEEPLINE_INSTALLED_LIBRARIES
  Auxcore Imgcore Jobkick Agentshim Peerlist Migrate Agendaaux SnapAgent Diskio32 SkinForm Dirdiff)
# The programs a person runs by name from a shell (the desktop entry starts
# Vaultdesk by name too).
set(KEEPLINE_PATH_PROGRAMS Jobconv KeeplineDiskTool Vaultcmd Vaultdesk)

foreach(target IN LISTS KEEPLINE_INSTALLED_PROGRAMS KEEPLINE_INSTALLED_LIBRARIES)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "install: no target ${target}")
  endif()
endforeach()

# The programs load their libraries by path from their own folder; a library
# that links another of ours finds it there too.
set_target_properties(${KEEPLINE_INSTALLED_PROGRAMS} ${KEEPLINE_INSTALLED_LIBRARIES}
  PROPERTIES INSTALL_RPATH "\$ORIGIN")
install(TARGETS ${KEEPLINE_INSTALLED_PROGRAMS}
  RUNTIME DESTINATION ${KEEPLINE_INSTALL_LIBEXEC})
install(TARGETS ${KEEPLINE_INSTALLED_LIBRARIES}
  LIBRARY DESTINATION ${KEEPLINE_INSTALL_LIBEXEC} NAMELINK_SKIP)
install(FILES ${CMAKE_BINARY_DIR}/bin/formatfat32.cod DESTINATION ${KEEPLINE_INSTALL_LIBEXEC})

# The skin ships with the programs. From <prefix>/lib/keepline the folder
# beside the program ("../share/keepline/skin") is <prefix>/lib/share, which
# does not exist, so SkinForm finds these under the prefix it was built for.
install(FILES ${KEEPLINE_SKIN_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/keepline/skin)

# The desktop application in the desktop's menus, its file types and their
# icons, where the desktop looks for them; the package manager's triggers on
# these folders refresh the desktop, MIME and icon caches.
install(FILES ${CMAKE_SOURCE_DIR}/vaultdesk/desktop/vaultdesk.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/vaultdesk/desktop/keepline-vaultdesk.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
set(KEEPLINE_ICON_DIR ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48)
install(FILES ${KEEPLINE_SKIN_DIR}/vaultdesk.png DESTINATION ${KEEPLINE_ICON_DIR}/apps)
foreach(type IN ITEMS job qbf qbs qpf qps)
  install(FILES ${KEEPLINE_SKIN_DIR}/application-x-keepline-${type}.png DESTINATION ${KEEPLINE_ICON_DIR}/mimetypes)
endforeach()

# The programs read the machine's configuration from /etc/keepline (under
# the machine root, which an installed system leaves at "/"), whatever the
# prefix the programs are installed under.
set(KEEPLINE_INSTALL_ETC /etc)

# Settings the programs read from beside themselves are the machine's
# configuration: the names beside them lead to /etc/keepline/.
foreach(ini IN ITEMS Vaultsvc.ini Twinsvc.ini Vaultcmd.ini)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KEEPLINE_INSTALL_LIBEXEC}\")
    file(CREATE_LINK \"${KEEPLINE_INSTALL_ETC}/keepline/${ini}\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KEEPLINE_INSTALL_LIBEXEC}/${ini}\" SYMBOLIC)")
endforeach()

foreach(program IN LISTS KEEPLINE_PATH_PROGRAMS)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK \"../${KEEPLINE_INSTALL_LIBEXEC}/${program}\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\" SYMBOLIC)")
endforeach()

# The continuous protection service's bus contract and policy. The policy is
# the one "Twinsvc -RegServer" writes under a machine root of its own.
install(FILES ${CMAKE_SOURCE_DIR}/twinsvc/Twinsvc.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces RENAME Keepline.Twinsvc.xml)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/Keepline.Twinsvc.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d)

# Defaults of the machine's configuration, kept by the package manager as
# the administrator changed them.
install(FILES ${CMAKE_SOURCE_DIR}/jobconv/etc/jobconv.ini DESTINATION ${KEEPLINE_INSTALL_ETC}/keepline)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/keepline-agent DESTINATION ${KEEPLINE_INSTALL_ETC}/pam.d)

# The manual pages of the programs on the PATH (section 1) and of the
# services' programs (section 8), compressed when built as Debian asks
# (gzip -9n: no name and no time in the header, so that a rebuild gives
# the same bytes).
file(GLOB KEEPLINE_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/*.[18])
set(KEEPLINE_MAN_OUTPUTS)
foreach(page IN LISTS KEEPLINE_MAN_PAGES)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([18])$" "\\1" section ${name})
  set(compressed ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9nc \"$1\" >\"$2.tmp\" && mv \"$2.tmp\" \"$2\"" sh ${page} ${compressed}
    DEPENDS ${page}
    COMMENT "Compressing the manual page ${name}"
    VERBATIM)
  list(APPEND KEEPLINE_MAN_OUTPUTS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(keepline_man_pages ALL DEPENDS ${KEEPLINE_MAN_OUTPUTS})

# Debian looks for a package's documents under the package's own name.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/keepline)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/keepline)

include(${CMAKE_SOURCE_DIR}/cmake/Package.cmake)
