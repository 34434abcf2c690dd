# cmake -DTABLE=file -P CheckIncludeLayers.cmake: fails, naming each one, on an include that
# reaches a folder its own folder's target does not link. The table (written by
# postwatch_include_layers) sets LAYER_BASE, LAYER_ROOTS, LAYER_NAMES and for each name
# LAYER_<name>_DIR and LAYER_<name>_ALLOWED, the folders relative to LAYER_BASE.
cmake_minimum_required(VERSION 3.25)
if(NOT TABLE)
    message(FATAL_ERROR "usage: cmake -DTABLE=file -P CheckIncludeLayers.cmake")
endif()
include(${TABLE})

# The folder (relative to LAYER_BASE) that owns each layer, for looking up where an include lands.
set(folders "")
foreach(name IN LISTS LAYER_NAMES)
    list(APPEND folders ${LAYER_${name}_DIR})
endforeach()

set(violations "")
foreach(name IN LISTS LAYER_NAMES)
    set(dir ${LAYER_${name}_DIR})
    set(allowed ${dir} ${LAYER_${name}_ALLOWED})
    file(GLOB units ${LAYER_BASE}/${dir}/*.h ${LAYER_BASE}/${dir}/*.cpp)
    foreach(unit IN LISTS units)
        file(STRINGS ${unit} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
        file(RELATIVE_PATH unit_rel ${LAYER_BASE} ${unit})
        foreach(line IN LISTS lines)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
            # Where the compiler finds it: beside the unit first, then under the roots.
            set(found "")
            foreach(candidate ${dir} ${LAYER_ROOTS})
                if(EXISTS ${LAYER_BASE}/${candidate}/${header})
                    set(found ${candidate}/${header})
                    break()
                endif()
            endforeach()
            if(NOT found)
                continue()
            endif()
            cmake_path(GET found PARENT_PATH landed)
            cmake_path(NORMAL_PATH landed)
            string(REGEX REPLACE "/$" "" landed "${landed}")
            if(landed IN_LIST folders AND NOT landed IN_LIST allowed)
                list(APPEND violations
                     "${unit_rel} includes \"${header}\" from ${landed}/, which ${dir}/ does not link")
            endif()
        endforeach()
    endforeach()
endforeach()

if(violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "A folder includes a layer it does not link:\n  ${text}")
endif()
