# What is installed besides vell and its manual page: the shell completions,
# where bash-completion and zsh look for them, and the plugin documents.
install(FILES ${PROJECT_SOURCE_DIR}/completions/vell.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vell COMPONENT vell)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_vell
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT vell)
# The documents are read, not run, but for the agent adapters (*.sh).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/plugin/qrd
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vell/plugin COMPONENT vell
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
        PATTERN "*.sh" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The bin directory of the prefix in force when installing, which a package
# installs under rather than the one the build was configured with.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(vell_installed_bindir "${CMAKE_INSTALL_BINDIR}")
else()
  set(vell_installed_bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()

# install_user_unit(NAME COMPONENT): the systemd user unit packaging/systemd/
# NAME.in, its @bindir@ the installed bin directory, into lib/systemd/user,
# where the user manager looks under /usr and /usr/local.
function(install_user_unit name component)
  set(made ${PROJECT_BINARY_DIR}/packaging/${component}/${name})
  install(CODE "set(bindir \"${vell_installed_bindir}\")
                configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/${name}.in\" \"${made}\" @ONLY)
                file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE FILES \"${made}\")"
          COMPONENT ${component})
endfunction()
install_user_unit(vell-psyche@.service vell)
install_user_unit(vell-bridge.service bridge)

# Each package's copyright and changelog, where Debian keeps them, and an
# example of the environment file each unit reads. The project's version
# has no Debian revision, so the packages are native ones, whose changelog
# is changelog.gz.
gzip_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_target(vell_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
foreach(package IN ITEMS vell vell-bridge)
  if(package STREQUAL "vell")
    set(component vell)
    set(example psyche.env)
  else()
    set(component bridge)
    set(example bridge.env)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/${example}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}/examples COMPONENT ${component})
endforeach()
# Why lintian is to accept a static vell.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/vell.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vell COMPONENT vell)

# vell-bridge, like vell, is installed stripped, its debug info in a
# package of its own that gdb finds through the debug link; unlike vell it
# is split only when installed, so the one in the build tree keeps its
# debug info. Each debug package's documents are those of the package it
# belongs to (/usr/share/doc/PACKAGE-dbgsym, a symbolic link).
if(VELL_SPLIT_DEBUG)
  set(bridge_debug ${PROJECT_BINARY_DIR}/packaging/vell-bridge.debug)
  add_custom_command(
    OUTPUT ${bridge_debug}
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug $<TARGET_FILE:vell-bridge> ${bridge_debug}
    DEPENDS vell-bridge
    COMMENT "Keeping vell-bridge's debug info in vell-bridge.debug"
    VERBATIM)
  add_custom_target(vell_bridge_debug ALL DEPENDS ${bridge_debug})
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-all \"--add-gnu-debuglink=${bridge_debug}\"
                                \"\$ENV{DESTDIR}${vell_installed_bindir}/$<TARGET_FILE_NAME:vell-bridge>\"
                                COMMAND_ERROR_IS_FATAL ANY)"
          COMPONENT bridge)
  install(FILES ${bridge_debug} DESTINATION "${VELL_INSTALL_DEBUGDIR}${vell_installed_bindir}" COMPONENT bridge_dbgsym)
  foreach(package IN ITEMS vell vell-bridge)
    if(package STREQUAL "vell")
      set(component dbgsym)
    else()
      set(component bridge_dbgsym)
    endif()
    install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc\")
                  file(CREATE_LINK ${package} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/${package}-dbgsym\" SYMBOLIC)"
            COMPONENT ${component})
  endforeach()
endif()
