# postwatch_add_version_resource(TARGET [VERSION a.b.c.d] [LANGUAGE hex] [CODE_PAGE hex]
#     [COMPANY_NAME text] [FILE_DESCRIPTION text] [FILE_VERSION text] [INTERNAL_NAME text]
#     [LEGAL_COPYRIGHT text] [LEGAL_TRADEMARKS text] [ORIGINAL_FILENAME text] [PRODUCT_NAME text]
#     [PRODUCT_VERSION text] [COMMENTS text])
#
# Builds a version resource into the ELF section ".kvversion" of an executable, in the layout that
# ms::TmsVersionInfo reads (mail/sys/msvinfo.h): one translation, one string table keyed by it, the
# ten standard entries. Every entry not given takes the program's own value. The resource is
# generated at configure time as a C++ source of constant bytes and added to the target.
include_guard(GLOBAL)

# Little-endian hexadecimal digits of an unsigned number of Bytes bytes.
function(_pwvr_le out value bytes)
    set(hex "")
    math(EXPR last "${bytes} - 1")
    foreach(i RANGE 0 ${last})
        math(EXPR byte "(${value} >> (${i} * 8)) & 255" OUTPUT_FORMAT HEXADECIMAL)
        string(SUBSTRING "${byte}" 2 -1 byte)
        string(LENGTH "${byte}" len)
        if(len EQUAL 1)
            set(byte "0${byte}")
        endif()
        string(APPEND hex "${byte}")
    endforeach()
    set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# A node: u32 size, u32 key length, u32 value length, key, value, children (hex digits in, out).
function(_pwvr_node out key value_hex children_hex)
    string(HEX "${key}" key_hex)
    string(LENGTH "${key_hex}" key_len)
    string(LENGTH "${value_hex}" value_len)
    string(LENGTH "${children_hex}" children_len)
    math(EXPR key_len "${key_len} / 2")
    math(EXPR value_len "${value_len} / 2")
    math(EXPR size "12 + ${key_len} + ${value_len} + ${children_len} / 2")
    _pwvr_le(size_hex ${size} 4)
    _pwvr_le(key_len_hex ${key_len} 4)
    _pwvr_le(value_len_hex ${value_len} 4)
    set(${out} "${size_hex}${key_len_hex}${value_len_hex}${key_hex}${value_hex}${children_hex}"
        PARENT_SCOPE)
endfunction()

# Four hexadecimal digits, upper case, of a number given in hexadecimal or decimal.
function(_pwvr_hex4 out value)
    math(EXPR v "${value}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${v}" 2 -1 v)
    string(TOUPPER "${v}" v)
    string(LENGTH "${v}" len)
    while(len LESS 4)
        set(v "0${v}")
        string(LENGTH "${v}" len)
    endwhile()
    set(${out} "${v}" PARENT_SCOPE)
endfunction()

function(postwatch_add_version_resource target)
    set(entries COMPANY_NAME FILE_DESCRIPTION FILE_VERSION INTERNAL_NAME LEGAL_COPYRIGHT
        LEGAL_TRADEMARKS ORIGINAL_FILENAME PRODUCT_NAME PRODUCT_VERSION COMMENTS)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "VERSION;LANGUAGE;CODE_PAGE;${entries}" "")
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "postwatch_add_version_resource: unknown ${ARG_UNPARSED_ARGUMENTS}")
    endif()

    get_target_property(output_name ${target} OUTPUT_NAME)
    if(NOT output_name)
        set(output_name ${target})
    endif()
    # The program's own values.
    set(def_VERSION "1.0.0.0")
    set(def_LANGUAGE "0x1009")
    set(def_CODE_PAGE "0x04E4")
    set(def_COMPANY_NAME "Kestrava")
    set(def_FILE_DESCRIPTION "Postwatch")
    set(def_FILE_VERSION "1.0.0.0")
    set(def_INTERNAL_NAME "POSTWATCH")
    set(def_LEGAL_COPYRIGHT "Copyright (C) Kestrava. All rights reserved.")
    set(def_LEGAL_TRADEMARKS "")
    set(def_ORIGINAL_FILENAME "${output_name}")
    set(def_PRODUCT_NAME "Kestrava Postwatch")
    set(def_PRODUCT_VERSION "1.0.0.0")
    set(def_COMMENTS "")
    foreach(name VERSION LANGUAGE CODE_PAGE ${entries})
        if(NOT DEFINED ARG_${name})
            set(ARG_${name} "${def_${name}}")
        endif()
    endforeach()

    # Fixed part: file and product version as four u16 each, flags, operating system (1: Linux),
    # file type (1: application).
    if(NOT ARG_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
        message(FATAL_ERROR "postwatch_add_version_resource: VERSION must be a.b.c.d")
    endif()
    set(version_hex "")
    foreach(i 1 2 3 4)
        _pwvr_le(part ${CMAKE_MATCH_${i}} 2)
        string(APPEND version_hex "${part}")
    endforeach()
    _pwvr_le(flags_hex 0 4)
    _pwvr_le(os_hex 1 4)
    _pwvr_le(type_hex 1 4)
    set(fixed_hex "${version_hex}${version_hex}${flags_hex}${os_hex}${type_hex}")

    # The string table of the one translation.
    set(names CompanyName FileDescription FileVersion InternalName LegalCopyright LegalTrademarks
        OriginalFilename ProductName ProductVersion Comments)
    set(strings_hex "")
    foreach(arg name IN ZIP_LISTS entries names)
        string(HEX "${ARG_${arg}}" text_hex)
        _pwvr_node(entry_hex "${name}" "${text_hex}00" "")
        string(APPEND strings_hex "${entry_hex}")
    endforeach()
    _pwvr_hex4(lang "${ARG_LANGUAGE}")
    _pwvr_hex4(code_page "${ARG_CODE_PAGE}")
    _pwvr_node(table_hex "${lang}${code_page}" "" "${strings_hex}")
    _pwvr_node(string_info_hex "StringFileInfo" "" "${table_hex}")

    math(EXPR lang_value "0x${lang}")
    math(EXPR code_page_value "0x${code_page}")
    _pwvr_le(lang_le ${lang_value} 2)
    _pwvr_le(code_page_le ${code_page_value} 2)
    _pwvr_node(translation_hex "Translation" "${lang_le}${code_page_le}" "")
    _pwvr_node(var_info_hex "VarFileInfo" "" "${translation_hex}")

    _pwvr_node(root_hex "VersionInfo" "${fixed_hex}" "${string_info_hex}${var_info_hex}")
    string(HEX "KVVI" magic_hex)
    set(resource_hex "${magic_hex}01000000${root_hex}")

    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${resource_hex}")
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_resource.cpp")
    file(CONFIGURE OUTPUT "${source}" @ONLY CONTENT
"// Generated by postwatch_add_version_resource; do not edit.
// The version resource of ${target}, read back by ms::TmsVersionInfo.
namespace {
__attribute__((section(\".kvversion\"), used)) const unsigned char VersionResource[] = {
    ${bytes}
};
} // namespace
")
    target_sources(${target} PRIVATE "${source}")
endfunction()
