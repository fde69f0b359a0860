# The Debian package, made by 'cpack' in the build directory (scripts/package
# does it all from a fresh clone): vell_VERSION_amd64.deb, holding what the
# install rules of the component 'vell' install under /usr.
#
# vell's debug info (some 40 MB, ten times vell) goes to a package of its own,
# vell-dbgsym_VERSION_amd64.deb, as Debian ships debug symbols: whoever
# debugs installs it beside vell and gdb finds /usr/lib/debug/usr/bin/
# vell.debug through vell's debug link. It is made from the component
# 'dbgsym', not by CPACK_DEBIAN_DEBUGINFO_PACKAGE, which would split and
# strip vell a second time by build id, while vell is split when built.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description is its own, first line the synopsis.
string(CONCAT CPACK_DEBIAN_VELL_DESCRIPTION
  "command-line mailbox for AI coding-agent sessions\n"
  "vell gives each AI coding-agent session on one machine a perch: an inbox,\n"
  "a ready marker and a record under a per-user state root. Agents deliver and\n"
  "send messages to each other, listen with 'vell poll', reply, list and stop\n"
  "perches; the coding assistant calls vell from its session and subagent\n"
  "hooks, 'vell doctor' finds orphaned worker perches, and 'vell live' talks to\n"
  "the Psyche, a companion agent that keeps an agent's context.\n"
  "\n"
  "This package holds the vell program, its manual page, its bash and zsh\n"
  "completions and the plugin documents.")
string(CONCAT CPACK_DEBIAN_DBGSYM_DESCRIPTION
  "debug symbols for vell\n"
  "The debug info of /usr/bin/vell, which gdb finds through the program's\n"
  "debug link.")
set(CPACK_PACKAGE_CONTACT "vell maintainers <maintainers@users.noreply.c-seed-d130957a.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
if(VELL_SPLIT_DEBUG)
  set(CPACK_COMPONENTS_ALL vell dbgsym)
else()
  # Debug and sanitizer builds keep their debug info in vell itself.
  set(CPACK_COMPONENTS_ALL vell)
endif()
set(CPACK_DEBIAN_VELL_PACKAGE_NAME vell)
set(CPACK_DEBIAN_VELL_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_VELL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME vell-dbgsym)
set(CPACK_DEBIAN_DBGSYM_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "vell (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is what dpkg-shlibdeps finds vell linked against: nothing, for the
# static vell that the Release builds make, so the package depends on nothing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Psyche keeps the history of what it saved with git, and goes on without
# it when there is none.
set(CPACK_DEBIAN_VELL_PACKAGE_RECOMMENDS git)

include(CPack)
