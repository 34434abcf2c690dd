# The layers kept in the includes too: a unit includes only the headers of its own folder and of
# the folders whose targets its target links, directly or through others. A build step (and the
# test include_layers) fails on any other include, so a lower folder that includes a higher one
# breaks the build even where the linker would not notice (a header-only use, an inline function).
#
#   postwatch_include_layers(ROOTS dir... TARGETS target...)
#
# ROOTS are the folders the units include from ("core/msexcept.h" is ROOT/core/msexcept.h);
# TARGETS the libraries and executables whose folders (SOURCE_DIR) are checked. A quoted include
# is looked up beside the including file, then under each root; one that lands in the folder of
# a target outside the allowed ones is reported. Includes of other files (Qt, generated export
# headers, tests/support) are not layers and are left alone.
include_guard(GLOBAL)
set(_postwatch_include_layers_script ${CMAKE_CURRENT_LIST_DIR}/CheckIncludeLayers.cmake)

# The targets TARGET links, directly or through other targets of this build, into VAR.
function(_postwatch_link_closure target var)
    set(seen "")
    set(todo ${target})
    while(todo)
        list(POP_FRONT todo item)
        get_target_property(links ${item} LINK_LIBRARIES)
        if(NOT links)
            continue()
        endif()
        foreach(link IN LISTS links)
            if(link MATCHES "^\\$<" OR NOT TARGET ${link} OR link IN_LIST seen)
                continue()
            endif()
            get_target_property(imported ${link} IMPORTED)
            if(imported)
                continue()
            endif()
            get_target_property(aliased ${link} ALIASED_TARGET)
            if(aliased)
                set(link ${aliased})
            endif()
            list(APPEND seen ${link})
            list(APPEND todo ${link})
        endforeach()
    endwhile()
    set(${var} ${seen} PARENT_SCOPE)
endfunction()

function(postwatch_include_layers)
    cmake_parse_arguments(ARG "" "" "ROOTS;TARGETS" ${ARGN})
    set(table "# Written by postwatch_include_layers (cmake/IncludeLayers.cmake).\n")
    string(APPEND table "set(LAYER_BASE \"${PROJECT_SOURCE_DIR}\")\n")
    set(roots "")
    foreach(root IN LISTS ARG_ROOTS)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${root})
        list(APPEND roots ${rel})
    endforeach()
    string(APPEND table "set(LAYER_ROOTS \"${roots}\")\n")
    set(names "")
    set(files "")
    foreach(target IN LISTS ARG_TARGETS)
        get_target_property(dir ${target} SOURCE_DIR)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
        _postwatch_link_closure(${target} closure)
        set(allowed "")
        foreach(link IN LISTS closure)
            if(link IN_LIST ARG_TARGETS)
                get_target_property(link_dir ${link} SOURCE_DIR)
                file(RELATIVE_PATH link_rel ${PROJECT_SOURCE_DIR} ${link_dir})
                list(APPEND allowed ${link_rel})
            endif()
        endforeach()
        list(APPEND names ${target})
        string(APPEND table "set(LAYER_${target}_DIR \"${rel}\")\n")
        string(APPEND table "set(LAYER_${target}_ALLOWED \"${allowed}\")\n")
        file(GLOB units CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp)
        list(APPEND files ${units})
    endforeach()
    string(APPEND table "set(LAYER_NAMES \"${names}\")\n")
    set(table_file ${PROJECT_BINARY_DIR}/include_layers.cmake)
    file(WRITE ${table_file} "${table}")

    set(stamp ${PROJECT_BINARY_DIR}/include_layers.stamp)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -DTABLE=${table_file} -P ${_postwatch_include_layers_script}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${files} ${table_file} ${_postwatch_include_layers_script}
        COMMENT "Checking that every folder includes only the layers it links"
        VERBATIM)
    add_custom_target(include_layers ALL DEPENDS ${stamp})
    set(POSTWATCH_INCLUDE_LAYERS_TABLE ${table_file} PARENT_SCOPE)
endfunction()
