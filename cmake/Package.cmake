# The Debian packages, made by 'cpack' in the build directory (scripts/package
# does it all from a fresh clone), each holding what the install rules of one
# component install under /usr:
#   vell_VERSION_amd64.deb         component 'vell': vell, its manual page,
#                                  completions, plugin documents, the Psyche's
#                                  systemd user unit template
#   vell-bridge_VERSION_amd64.deb  component 'bridge': vell-bridge, its manual
#                                  page and its systemd user unit
#
# Their debug info (some 40 MB for vell, ten times vell) goes to packages of
# their own, vell-dbgsym_VERSION_amd64.deb and vell-bridge-dbgsym_VERSION_
# amd64.deb, as Debian ships debug symbols: whoever debugs installs one beside
# its program and gdb finds /usr/lib/debug/usr/bin/PROGRAM.debug through the
# program's debug link. They are made from the components 'dbgsym' and
# 'bridge_dbgsym', not by CPACK_DEBIAN_DEBUGINFO_PACKAGE, which would split
# and strip the programs a second time by build id, while they are split when
# built (vell) or installed (vell-bridge).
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
  "completions, the plugin documents and a systemd user unit that runs a\n"
  "Psyche as a service (vell-psyche@ID.service).")
string(CONCAT CPACK_DEBIAN_BRIDGE_DESCRIPTION
  "carries vell's messages between machines over NATS JetStream\n"
  "vell-bridge, one per node (a user's vell state root), publishes the\n"
  "messages that 'vell send ID@NODE' queued for perches of other nodes to a\n"
  "NATS JetStream server, files the messages that other nodes sent to this\n"
  "node's perches in their inboxes, exactly once, and keeps a mirror of the\n"
  "perches every node has.\n"
  "\n"
  "This package holds the vell-bridge program, its manual page and a\n"
  "systemd user unit that runs it as a service (vell-bridge.service).")
string(CONCAT CPACK_DEBIAN_DBGSYM_DESCRIPTION
  "debug symbols for vell\n"
  "The debug info of /usr/bin/vell, which gdb finds through the program's\n"
  "debug link.")
string(CONCAT CPACK_DEBIAN_BRIDGE_DBGSYM_DESCRIPTION
  "debug symbols for vell-bridge\n"
  "The debug info of /usr/bin/vell-bridge, which gdb finds through the\n"
  "program's debug link.")
set(CPACK_PACKAGE_CONTACT "vell maintainers <maintainers@users.noreply.c-seed-d130957a.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
if(VELL_SPLIT_DEBUG)
  set(CPACK_COMPONENTS_ALL vell dbgsym bridge bridge_dbgsym)
else()
  # Debug and sanitizer builds keep their debug info in the programs.
  set(CPACK_COMPONENTS_ALL vell bridge)
endif()
set(CPACK_DEBIAN_VELL_PACKAGE_NAME vell)
set(CPACK_DEBIAN_VELL_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_VELL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME vell-dbgsym)
set(CPACK_DEBIAN_DBGSYM_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "vell (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME vell-bridge)
set(CPACK_DEBIAN_BRIDGE_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SECTION net)
# Beside what dpkg-shlibdeps finds (libnats and the C++ runtime): the vell
# that files what it receives and queues what it sends, of the same build.
set(CPACK_DEBIAN_BRIDGE_PACKAGE_DEPENDS "vell (= ${PROJECT_VERSION})")
# The servers may run anywhere the nodes reach.
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SUGGESTS nats-server)
set(CPACK_DEBIAN_BRIDGE_DBGSYM_PACKAGE_NAME vell-bridge-dbgsym)
set(CPACK_DEBIAN_BRIDGE_DBGSYM_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_BRIDGE_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_BRIDGE_DBGSYM_PACKAGE_DEPENDS "vell-bridge (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is what dpkg-shlibdeps finds each program linked against: nothing,
# for the static vell that the Release builds make, so vell depends on
# nothing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Psyche keeps the history of what it saved with git, and goes on without
# it when there is none.
set(CPACK_DEBIAN_VELL_PACKAGE_RECOMMENDS git)
# Messages to other machines go through vell-bridge.
set(CPACK_DEBIAN_VELL_PACKAGE_SUGGESTS vell-bridge)

include(CPack)
