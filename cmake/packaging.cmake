# What `cmake --install` puts beside the binaries, and the Debian packages.
#
# Components: "server" is kestrova-mcp with its systemd unit, the example
# settings, HAProxy and logrotate configurations, and the README; "demo" is the fake
# Orvalis server (declared in tests/support), packaged on its own so that the
# server package carries no test code.

set(KESTROVA_DOCDIR share/doc/kestrova-mcp)

# The unit names the binary by its path, which depends on the prefix chosen
# at install time (/usr for the Debian package), so it is written then.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/kestrova-mcp.service\" unit)
  string(REPLACE \"/usr/bin/kestrova-mcp\" \"\${CMAKE_INSTALL_PREFIX}/bin/kestrova-mcp\" unit \"\${unit}\")
  string(REPLACE \"/usr/share/doc/kestrova-mcp\" \"\${CMAKE_INSTALL_PREFIX}/${KESTROVA_DOCDIR}\" unit \"\${unit}\")
  set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kestrova-mcp.service\")
  message(STATUS \"Installing: \${dest}\")
  file(WRITE \"\${dest}\" \"\${unit}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dest}\")
" COMPONENT server)
install(FILES packaging/kestrova-mcp.default packaging/haproxy.cfg packaging/kestrova-mcp.logrotate
              packaging/access.example.json
        DESTINATION ${KESTROVA_DOCDIR}/examples COMPONENT server)
install(FILES README.md DESTINATION ${KESTROVA_DOCDIR} COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova-mcp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kestrova-mcp maintainers <maintainers@users.noreply.c-seed-1d2b9e78.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server)
if(TARGET fake-orvalis)
  list(APPEND CPACK_COMPONENTS_ALL demo)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps derives Depends from the libraries the binaries link
# (libstdc++6, libc6, ...), with the versions this build needs. libcurl and
# libcrypto are loaded at run time (dlopen), so it cannot see them: they are
# named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "libcurl4 (>= 7.68.0), libssl3 (>= 3.0.0)")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kestrova-mcp)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "MCP server for the Orvalis call-centre analytics server
kestrova-mcp lets an AI assistant list the queues of an Orvalis server, run
historical and real-time statistics reports through its JSON API and read
the documentation of the report data blocks. MCP clients start it over
stdio or reach it over Streamable HTTP.

The package installs a systemd unit for HTTP mode (not enabled) and an
example HAProxy configuration for several instances.")

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME kestrova-mcp-demo)
set(CPACK_DEBIAN_DEMO_DESCRIPTION "fake Orvalis server with sample data for trying kestrova-mcp
fake-orvalis answers the Orvalis requests that kestrova-mcp makes with
sample queues and statistics rows, so that kestrova-mcp can be tried
without an Orvalis server.")
set(CPACK_COMPONENT_DEMO_DEPENDS server)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

include(CPack)
