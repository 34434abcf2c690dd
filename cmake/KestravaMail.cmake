# The mail library as a product: one CMake target per folder of mail/, each installable with its
# public headers, a CMake package and a pkg-config file.
#
#   kestrava_mail_library(NAME
#       SOURCES file...          the units (.cpp)
#       [QT_FREE_SOURCES file...] units that need no Qt (nor anything above the C++ library),
#                                also built as the object library mailNAMEqtfree
#       HEADERS file...          public headers: installed into include/kestrava/mail/NAME/
#       [PRIVATE_HEADERS file...] headers only the implementation needs (never installed)
#       [COMPAT_HEADERS folder/file...] headers kept at the place of a unit that moved here from
#                                the library folder/: the file under compat/folder/, installed
#                                into include/kestrava/mail/folder/
#       [DEPENDS name...]        other mail libraries its public headers use (core, net, ...)
#       [QT module...]           Qt 6 modules its public headers use (Core, Widgets)
#       [PRIVATE_PACKAGES name...] third-party packages only its units use (OpenSSL)
#       [AUTOMOC])
#
# makes the target mailNAME (the name the tree links), the alias KestravaMail::NAME, the output
# libkestrava-mail-NAME, the export header NAME/msNAMEexport.h with the macro MSNAME_EXPORT, and
# the install rules of the component Development. kestrava_mail_package() (once, after the last
# library) writes the package configuration that find_package(KestravaMail) reads.
#
# Include folders: the units and the public headers include each other as "core/msexcept.h",
# relative to mail/. Installed, the headers sit in include/kestrava/mail/<folder>/, and the
# targets carry both include/ (for a consumer's <kestrava/mail/core/msexcept.h>) and
# include/kestrava/mail/ (for the headers' own "core/..." includes). In the build tree the same
# two forms work: the generated folder holds a one-line forwarder per public header.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTRAVA_MAIL_GENERATED ${PROJECT_BINARY_DIR}/include)
set(KESTRAVA_MAIL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KestravaMail)
set(_kestrava_mail_module_dir ${CMAKE_CURRENT_LIST_DIR})
set_property(GLOBAL PROPERTY KESTRAVA_MAIL_LIBRARIES "")
set_property(GLOBAL PROPERTY KESTRAVA_MAIL_HEADERS "")

# Third-party packages by name: the arguments for find_package, the target, the pkg-config module.
set(_kestrava_mail_find_OpenSSL "OpenSSL 3")
set(_kestrava_mail_target_OpenSSL OpenSSL::SSL)
set(_kestrava_mail_pc_OpenSSL openssl)

function(kestrava_mail_library name)
    cmake_parse_arguments(ARG "AUTOMOC" ""
                          "SOURCES;QT_FREE_SOURCES;HEADERS;PRIVATE_HEADERS;COMPAT_HEADERS;DEPENDS;QT;PRIVATE_PACKAGES"
                          ${ARGN})
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "kestrava_mail_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    set(target mail${name})
    string(TOUPPER "${name}" upper)
    set(gen ${KESTRAVA_MAIL_GENERATED}/kestrava/mail/${name})

    list(TRANSFORM ARG_COMPAT_HEADERS PREPEND compat/ OUTPUT_VARIABLE compat_files)
    add_library(${target} ${ARG_SOURCES} ${ARG_HEADERS} ${ARG_PRIVATE_HEADERS} ${compat_files})
    add_library(KestravaMail::${name} ALIAS ${target})
    get_target_property(type ${target} TYPE)

    # The export macro: default visibility for the symbols of a shared library, nothing for a
    # static one (whose symbols then stay hidden inside whatever shared object links it).
    set(KESTRAVA_MAIL_EXPORT_MACRO MS${upper}_EXPORT)
    set(KESTRAVA_MAIL_LIBRARY_NAME ${name})
    if(type STREQUAL "SHARED_LIBRARY")
        set(KESTRAVA_MAIL_EXPORT_ATTRIBUTE [[__attribute__((visibility("default")))]])
    else()
        set(KESTRAVA_MAIL_EXPORT_ATTRIBUTE "")
    endif()
    configure_file(${_kestrava_mail_module_dir}/msexport.h.in ${gen}/ms${name}export.h @ONLY)
    foreach(header IN LISTS ARG_HEADERS)
        file(CONFIGURE OUTPUT ${gen}/${header}
             CONTENT "#include \"${CMAKE_CURRENT_SOURCE_DIR}/${header}\"\n" @ONLY)
    endforeach()
    # In the build tree a compat header is found through the generated folder, so the folder it
    # names must not hold a header of that name itself.
    foreach(header IN LISTS ARG_COMPAT_HEADERS)
        if(EXISTS ${PROJECT_SOURCE_DIR}/mail/${header})
            message(FATAL_ERROR "kestrava_mail_library(${name}): mail/${header} exists")
        endif()
        file(CONFIGURE OUTPUT ${KESTRAVA_MAIL_GENERATED}/kestrava/mail/${header}
             CONTENT "#include \"${CMAKE_CURRENT_SOURCE_DIR}/compat/${header}\"\n" @ONLY)
    endforeach()

    set(build_includes ${PROJECT_SOURCE_DIR}/mail ${KESTRAVA_MAIL_GENERATED}/kestrava/mail
        ${KESTRAVA_MAIL_GENERATED})
    target_include_directories(${target} PUBLIC
        "$<BUILD_INTERFACE:${build_includes}>"
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kestrava/mail>)
    target_compile_features(${target} PUBLIC cxx_std_20)
    # The sources that need no Qt are built once as an object library, mail<name>qtfree: the
    # library holds its objects, and a program that must do its first work before Qt is loaded
    # (the checking tools open their connection first) links those objects alone.
    if(ARG_QT_FREE_SOURCES)
        add_library(${target}qtfree OBJECT ${ARG_QT_FREE_SOURCES})
        target_include_directories(${target}qtfree PUBLIC ${build_includes})
        target_compile_features(${target}qtfree PUBLIC cxx_std_20)
        set_target_properties(${target}qtfree PROPERTIES
            CXX_VISIBILITY_PRESET hidden
            VISIBILITY_INLINES_HIDDEN ON
            POSITION_INDEPENDENT_CODE ON)
        target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}qtfree>)
    endif()
    foreach(dep IN LISTS ARG_DEPENDS)
        target_link_libraries(${target} PUBLIC mail${dep})
    endforeach()
    foreach(module IN LISTS ARG_QT)
        target_link_libraries(${target} PUBLIC Qt6::${module})
    endforeach()
    foreach(package IN LISTS ARG_PRIVATE_PACKAGES)
        if(NOT DEFINED _kestrava_mail_find_${package})
            message(FATAL_ERROR "kestrava_mail_library(${name}): unknown package ${package}")
        endif()
        separate_arguments(find_args UNIX_COMMAND "${_kestrava_mail_find_${package}}")
        find_package(${find_args} REQUIRED)
        target_link_libraries(${target} PRIVATE ${_kestrava_mail_target_${package}})
    endforeach()
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME kestrava-mail-${name}
        EXPORT_NAME ${name}
        VERSION ${KESTRAVA_MAIL_VERSION}
        SOVERSION ${KESTRAVA_MAIL_VERSION_MAJOR}
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        AUTOMOC ${ARG_AUTOMOC})
    if(type STREQUAL "SHARED_LIBRARY" AND NOT POSTWATCH_SANITIZE)
        # Every symbol a unit needs comes from a library it names (sanitizer run-times are
        # linked into the executables only, so they cannot be checked here).
        target_link_options(${target} PRIVATE LINKER:--no-undefined)
    endif()

    set_property(GLOBAL APPEND PROPERTY KESTRAVA_MAIL_LIBRARIES ${name})
    list(TRANSFORM ARG_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE headers)
    set_property(GLOBAL APPEND PROPERTY KESTRAVA_MAIL_HEADERS ${headers})
    set_property(GLOBAL PROPERTY KESTRAVA_MAIL_DEPENDS_${name} "${ARG_DEPENDS}")
    set_property(GLOBAL PROPERTY KESTRAVA_MAIL_QT_${name} "${ARG_QT}")
    # A static library's private packages are part of what a consumer links.
    if(type STREQUAL "SHARED_LIBRARY")
        set_property(GLOBAL PROPERTY KESTRAVA_MAIL_PACKAGES_${name} "")
    else()
        set_property(GLOBAL PROPERTY KESTRAVA_MAIL_PACKAGES_${name} "${ARG_PRIVATE_PACKAGES}")
    endif()

    if(NOT KESTRAVA_MAIL_INSTALL)
        return()
    endif()
    # The development files are installed only when the component is asked for; a shared
    # library itself goes with the program (component Runtime), which needs it.
    install(TARGETS ${target} EXPORT KestravaMail-${name}
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development EXCLUDE_FROM_ALL
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP)
    if(type STREQUAL "SHARED_LIBRARY")
        install(TARGETS ${target}
                LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development NAMELINK_ONLY
                        EXCLUDE_FROM_ALL)
    endif()
    install(FILES ${ARG_HEADERS} ${gen}/ms${name}export.h
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrava/mail/${name}
            COMPONENT Development EXCLUDE_FROM_ALL)
    foreach(header IN LISTS ARG_COMPAT_HEADERS)
        get_filename_component(folder ${header} DIRECTORY)
        install(FILES compat/${header}
                DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrava/mail/${folder}
                COMPONENT Development EXCLUDE_FROM_ALL)
    endforeach()
    install(EXPORT KestravaMail-${name} NAMESPACE KestravaMail::
            FILE KestravaMail-${name}-targets.cmake DESTINATION ${KESTRAVA_MAIL_CMAKEDIR}
            COMPONENT Development EXCLUDE_FROM_ALL)

    # pkg-config: the prefix is found from the file's own place, so the tree can be installed
    # with --prefix anywhere.
    file(RELATIVE_PATH KESTRAVA_MAIL_PC_UP /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
    string(REGEX REPLACE "/$" "" KESTRAVA_MAIL_PC_UP "${KESTRAVA_MAIL_PC_UP}")
    set(requires "")
    set(requires_private "")
    foreach(dep IN LISTS ARG_DEPENDS)
        list(APPEND requires kestrava-mail-${dep})
    endforeach()
    foreach(module IN LISTS ARG_QT)
        list(APPEND requires Qt6${module})
    endforeach()
    foreach(package IN LISTS ARG_PRIVATE_PACKAGES)
        if(type STREQUAL "SHARED_LIBRARY")
            list(APPEND requires_private ${_kestrava_mail_pc_${package}})
        else()
            list(APPEND requires ${_kestrava_mail_pc_${package}})
        endif()
    endforeach()
    set(KESTRAVA_MAIL_PC_REQUIRES "")
    if(requires)
        list(JOIN requires " " requires)
        string(APPEND KESTRAVA_MAIL_PC_REQUIRES "Requires: ${requires}\n")
    endif()
    if(requires_private)
        list(JOIN requires_private " " requires_private)
        string(APPEND KESTRAVA_MAIL_PC_REQUIRES "Requires.private: ${requires_private}\n")
    endif()
    configure_file(${_kestrava_mail_module_dir}/kestrava-mail.pc.in
                   ${PROJECT_BINARY_DIR}/pkgconfig/kestrava-mail-${name}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/kestrava-mail-${name}.pc
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development EXCLUDE_FROM_ALL)
endfunction()

# Writes and installs KestravaMailConfig.cmake and its version file for every library made so far.
function(kestrava_mail_package)
    get_property(libraries GLOBAL PROPERTY KESTRAVA_MAIL_LIBRARIES)
    set(table "set(_kestrava_mail_libraries ${libraries})\n")
    foreach(name IN LISTS libraries)
        get_property(deps GLOBAL PROPERTY KESTRAVA_MAIL_DEPENDS_${name})
        get_property(qt GLOBAL PROPERTY KESTRAVA_MAIL_QT_${name})
        get_property(packages GLOBAL PROPERTY KESTRAVA_MAIL_PACKAGES_${name})
        string(APPEND table "set(_kestrava_mail_depends_${name} ${deps})\n")
        string(APPEND table "set(_kestrava_mail_qt_${name} ${qt})\n")
        set(finds "")
        foreach(package IN LISTS packages)
            list(APPEND finds "\"${_kestrava_mail_find_${package}}\"")
        endforeach()
        string(REPLACE ";" " " finds "${finds}")
        string(APPEND table "set(_kestrava_mail_packages_${name} ${finds})\n")
    endforeach()
    set(KESTRAVA_MAIL_COMPONENT_TABLE "${table}")

    set(dir ${PROJECT_BINARY_DIR}/cmake/KestravaMail)
    configure_package_config_file(${_kestrava_mail_module_dir}/KestravaMailConfig.cmake.in
                                  ${dir}/KestravaMailConfig.cmake
                                  INSTALL_DESTINATION ${KESTRAVA_MAIL_CMAKEDIR})
    write_basic_package_version_file(${dir}/KestravaMailConfigVersion.cmake
                                     VERSION ${KESTRAVA_MAIL_VERSION}
                                     COMPATIBILITY SameMajorVersion)
    if(KESTRAVA_MAIL_INSTALL)
        install(FILES ${dir}/KestravaMailConfig.cmake ${dir}/KestravaMailConfigVersion.cmake
                DESTINATION ${KESTRAVA_MAIL_CMAKEDIR} COMPONENT Development EXCLUDE_FROM_ALL)
    endif()
endfunction()

# The API reference of the public headers: the target docs (build/<preset>/docs/api/html) when
# doxygen is there. The header comments are plain "//" comments; the input filter hands them to
# doxygen as documentation.
function(kestrava_mail_docs)
    if(NOT PROJECT_IS_TOP_LEVEL)
        return() # a project that takes the tree in may have a docs target of its own
    endif()
    find_package(Doxygen QUIET)
    if(NOT DOXYGEN_FOUND)
        message(STATUS "doxygen not found: no target docs")
        return()
    endif()
    get_property(libraries GLOBAL PROPERTY KESTRAVA_MAIL_LIBRARIES)
    get_property(headers GLOBAL PROPERTY KESTRAVA_MAIL_HEADERS)
    set(macros "")
    foreach(name IN LISTS libraries)
        string(TOUPPER "${name}" upper)
        list(APPEND macros MS${upper}_EXPORT=)
    endforeach()
    set(docs ${PROJECT_SOURCE_DIR}/docs/api)
    list(PREPEND headers ${docs}/mainpage.md ${docs}/namespace.dox)
    list(JOIN headers " " KESTRAVA_MAIL_DOC_INPUT)
    list(JOIN macros " " KESTRAVA_MAIL_DOC_MACROS)
    set(KESTRAVA_MAIL_DOC_FILTER "awk -f ${docs}/comments.awk")
    set(KESTRAVA_MAIL_DOC_SOURCE ${PROJECT_SOURCE_DIR}/mail)
    # One configuration for the target, one for the test that holds the reference to no warnings
    # (warnings on the terminal for the one, in a file for the other).
    foreach(kind api check)
        set(KESTRAVA_MAIL_DOC_OUTPUT ${PROJECT_BINARY_DIR}/docs/${kind})
        if(kind STREQUAL "check")
            set(KESTRAVA_MAIL_DOC_WARN_LOGFILE ${KESTRAVA_MAIL_DOC_OUTPUT}/warnings.log)
        else()
            set(KESTRAVA_MAIL_DOC_WARN_LOGFILE "")
        endif()
        configure_file(${docs}/Doxyfile.in ${PROJECT_BINARY_DIR}/docs/Doxyfile.${kind} @ONLY)
    endforeach()
    add_custom_target(docs
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs/api
        COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/docs/Doxyfile.api
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/docs
        COMMENT "API reference of the mail library: ${PROJECT_BINARY_DIR}/docs/api/html/index.html"
        VERBATIM)
endfunction()
