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
