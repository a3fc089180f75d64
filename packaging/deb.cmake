# The Debian package of everything installed: cpack (scripts/package) writes
# prjtarvel_<version>_<arch>.deb. dpkg-shlibdeps reads the binaries for
# Depends, so installing the package brings every runtime library.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME prjtarvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "prjTarvel maintainers <prjtarvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SOAP 1.1 web service prjTarvel with its HTTP host, and an audited client dataset")
# The long description; dpkg's format (one leading blank, "." for an empty
# line) is CPack's to write.
set(CPACK_PACKAGE_DESCRIPTION "prjTarvel.so is an ISAPI-style extension library that publishes the SOAP 1.1
port type IwsTarvel (RPC/encoded), its WSDL 1.1 document, a service
information page and a WS-Inspection document. isapi-host, an HTTP/1.1
server, serves it; prjtarvel.service runs it on 127.0.0.1:8080 under
/prjTarvel.

TClientDataSetZARN is an in-memory client dataset that can refuse
insertions, edits and deletions, writes an audit trail and applies its
changes to SQLite; CdsZarn.so and dpkCdsZarn.so carry it, package-host
loads them, and find_package(CdsZarn) links it into an application.")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries, which dpkg-shlibdeps must not look for in
# other packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${TARVEL_INSTALL_PRIVATE_LIBDIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Every file under /etc is a conffile: dpkg keeps a changed one on upgrade.
get_property(tarvel_conffiles GLOBAL PROPERTY TARVEL_CONFFILES)
list(PREPEND tarvel_conffiles ${TARVEL_INSTALL_CONFDIR}/isapi-host.conf)
list(JOIN tarvel_conffiles "\n" tarvel_conffiles)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/conffiles "${tarvel_conffiles}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_BINARY_DIR}/conffiles
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
include(CPack)
