# pkg-config files of the installed libraries.
#
# wendax_install_pkgconfig_files() writes one NAME.pc for every library
# registered in the global property WENDAX_INSTALLED_LIBRARIES, once all of
# their dependencies are known (call it at the end of the project). Public
# dependencies become `Requires`, private ones `Requires.private`, under the
# module names that Debian's packages of them ship. The files locate the
# package from their own folder, so an install works under any prefix.

# The pkg-config module of one link dependency; empty for those that have
# none and go into `Libs` directly (returned in out_libs).
function(_wendax_pkgconfig_module dep out_module out_libs)
  set(module "")
  set(libs "")
  get_property(ours GLOBAL PROPERTY WENDAX_INSTALLED_LIBRARIES)
  if(dep IN_LIST ours)
    set(module "${dep}")
  elseif(dep MATCHES "^wendax::(.*)$" AND CMAKE_MATCH_1 IN_LIST ours)
    set(module "${CMAKE_MATCH_1}")
  elseif(dep STREQUAL "protobuf::libprotobuf")
    set(module protobuf)
  elseif(dep STREQUAL "gRPC::grpc++")
    set(module grpc++)
  elseif(dep MATCHES "^absl::(.*)$")
    set(module "absl_${CMAKE_MATCH_1}")
  elseif(dep MATCHES "^opentelemetry-cpp::(api|common|resources|trace|metrics|logs)$")
    set(module "opentelemetry_${CMAKE_MATCH_1}")
  elseif(dep STREQUAL "nlohmann_json::nlohmann_json")
    set(module nlohmann_json)
  elseif(dep STREQUAL "CURL::libcurl")
    set(module libcurl)
  elseif(dep STREQUAL "OpenSSL::Crypto")
    set(module libcrypto)
  elseif(dep STREQUAL "Threads::Threads")
    set(libs "-pthread")
  elseif(dep MATCHES "^\\$<LINK_ONLY:")
    # The private dependencies of a static library, listed again in its
    # interface; they are already in Requires.private.
  else()
    message(FATAL_ERROR "no pkg-config module known for the dependency '${dep}'")
  endif()
  set(${out_module} "${module}" PARENT_SCOPE)
  set(${out_libs} "${libs}" PARENT_SCOPE)
endfunction()

function(_wendax_pkgconfig_modules deps out_modules out_libs)
  set(modules)
  set(libs)
  foreach(dep IN LISTS deps)
    _wendax_pkgconfig_module("${dep}" module lib)
    if(module)
      list(APPEND modules "${module}")
    endif()
    if(lib)
      list(APPEND libs "${lib}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES modules)
  list(REMOVE_DUPLICATES libs)
  list(JOIN modules ", " modules)
  list(JOIN libs " " libs)
  set(${out_modules} "${modules}" PARENT_SCOPE)
  set(${out_libs} "${libs}" PARENT_SCOPE)
endfunction()

function(wendax_install_pkgconfig_files)
  set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(prefix "${CMAKE_INSTALL_PREFIX}")
  else()
    # From <prefix>/<libdir>/pkgconfig back to <prefix>.
    file(RELATIVE_PATH up "/${pc_dir}" "/")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(prefix "\${pcfiledir}/${up}")
  endif()
  foreach(dir libdir includedir)
    string(TOUPPER "${dir}" upper)
    set(value "${CMAKE_INSTALL_${upper}}")
    if(IS_ABSOLUTE "${value}")
      set(${dir} "${value}")
    else()
      set(${dir} "\${prefix}/${value}")
    endif()
  endforeach()

  get_property(libraries GLOBAL PROPERTY WENDAX_INSTALLED_LIBRARIES)
  foreach(name IN LISTS libraries)
    get_target_property(all_deps ${name} LINK_LIBRARIES)
    get_target_property(public_deps ${name} INTERFACE_LINK_LIBRARIES)
    foreach(var all_deps public_deps)
      if(NOT ${var})
        set(${var} "")
      endif()
    endforeach()
    set(private_deps ${all_deps})
    if(public_deps)
      list(REMOVE_ITEM private_deps ${public_deps})
    endif()
    _wendax_pkgconfig_modules("${public_deps}" requires libs)
    _wendax_pkgconfig_modules("${private_deps}" requires_private libs_private)
    get_target_property(description ${name} WENDAX_DESCRIPTION)
    if(NOT description)
      set(description "${name}, a library of the Wendax cloud C++ clients")
    endif()
    set(content "prefix=${prefix}
libdir=${libdir}
includedir=${includedir}

Name: ${name}
Description: ${description}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Requires.private: ${requires_private}
Libs: -L\${libdir} -l${name} ${libs}
Libs.private: ${libs_private}
Cflags: -I\${includedir}
")
    file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc"
      CONTENT "${content}")
    install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc"
      DESTINATION "${pc_dir}")
  endforeach()
endfunction()
