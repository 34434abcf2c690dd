# The header comments as doxygen reads them (its input filter; line numbers stay as they are).
# The headers are commented in plain "//": a comment before "#pragma once" describes the file; a
# comment documents the declarations right below it, up to the next blank line, comment or end of
# the scope (one doxygen member group, whose members all take the comment); "; // text" documents
# its own line. Protected members are left out: the reference is the public interface.
function depth_of(s,    t, o, c) {
    t = s
    sub(/\/\/.*/, "", t)
    o = gsub(/\{/, "{", t)
    c = gsub(/\}/, "}", t)
    return o - c
}
# The closing mark of an open group, to put in front of the line that ends it.
function closing() {
    if (!grouping)
        return ""
    grouping = 0
    return "/** @} */ "
}
function flush_comments(open_group,    i, l) {
    for (i = 1; i <= ncomments; i++) {
        l = comments[i]
        if (i == 1) {
            if (open_group)
                sub(/\/\/\//, "/// @{", l)
            l = close_mark l
        }
        print l
    }
    ncomments = 0
    close_mark = ""
}
BEGIN { base = ARGV[1]; sub(/.*\//, "", base); depth = 0; grouping = 0; ncomments = 0; head = 1; close_mark = "" }
{
    line = $0
    if (head) {
        if (line ~ /^#pragma once/)
            head = 0
        else if (line ~ /^\/\//) {
            sub(/^\/\//, filedoc ? "///" : "/// @file " base, line)
            filedoc = 1
        }
        print line
        next
    }
    inside = grouping && depth > group_depth
    if (!inside && line ~ /^[ \t]*\/\/( |$)/) {
        if (ncomments == 0)
            close_mark = closing()
        sub(/\/\//, "///", line)
        comments[++ncomments] = line
        next
    }
    if (!inside && (line ~ /^[ \t]*$/ || line ~ /^[ \t]*(public|private|protected):/ || line ~ /^[ \t]*}/ || line ~ /^namespace/)) {
        flush_comments(0)
        sub(/^/, closing(), line)
        if (line ~ /protected:/)
            sub(/protected:/, "private:", line)
    } else if (!inside && ncomments > 0) {
        # A comment on a class or an enum body stays its own.
        open_group = line !~ /^[ \t]*(template[^(]*)?(class|struct|enum|union)[ \t]/
        flush_comments(open_group)
        if (open_group) {
            grouping = 1
            group_depth = depth
        }
    }
    sub(/;[ \t]+\/\/ /, "; ///< ", line)
    print line
    depth += depth_of($0)
}
END {
    flush_comments(0)
    if (grouping)
        print "/** @} */"
}
