# After CPack: the library's package keeps only its ldconfig trigger.  CPack gives a
# package with a shared library in /usr/lib maintainer scripts that run ldconfig;
# Debian replaced those calls by the trigger (packaging/triggers), and lintian
# flags them (maintscript-calls-ldconfig).  The package is unpacked, the two scripts
# go, and it is packed again as dpkg-deb packs a package of root's files.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(nombre ${deb} NAME)
  if(NOT nombre MATCHES "^${CPACK_MVL_PAQUETE_BIBLIOTECA}_")
    continue()
  endif()
  set(dir ${deb}.d)
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND dpkg-deb -R ${deb} ${dir} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${dir}/DEBIAN/postinst ${dir}/DEBIAN/postrm)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${dir} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${dir})
endforeach()
