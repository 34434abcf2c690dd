/* The peer of the whole-process MIME benchmark, on the GMime 3 library.
 *
 *   peer_gmime walk FILE           parses FILE, walks every part at any depth, decodes each leaf
 *                                  and prints "content-type size sha256" per leaf
 *   peer_gmime encode FILE1 FILE2  writes a message with a text and the two files in Base64
 *
 * The digest is OpenSSL's SHA-256, as in msmime, so both sides do the same work. */
#include <gmime/gmime.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Walk mode parses a file into a GMime object tree, goes down through multiparts and embedded
   messages, and prints one line per leaf; encode mode builds a message tree around two files and
   writes it to standard output. Objects fetched from the tree are borrowed from their parent,
   while newly created ones are released here once a container, filter or parser holds its own
   reference. A leaf is hashed while it is decoded, through a fixed buffer, so its size does not
   decide the memory used here. GMime must be initialised before either mode runs. */
static void print_leaf(GMimePart* part) {
    GMimeContentType* ct = g_mime_object_get_content_type(GMIME_OBJECT(part));
    char* type = g_mime_content_type_get_mime_type(ct);
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    size_t size = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    /* The digest starts before the content is looked at, so a part without content still prints a
       line, with size 0 and the digest of empty input. */
    EVP_DigestInit_ex(sha, EVP_sha256(), NULL);
    if (content) {
        GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
        GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
        GMimeStream* filtered = g_mime_stream_filter_new(raw);
        /* Encodings such as 7bit and 8bit leave the bytes as they are, so they get no filter. The
           FALSE below selects decoding. */
        if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
            encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
            encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
            GMimeFilter* decoder = g_mime_filter_basic_new(encoding, FALSE);
            g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), decoder);
            g_object_unref(decoder);
        }
        /* The content stream may stand at any position, so it is rewound before the first read
           through the filter. */
        g_mime_stream_reset(raw);
        char buf[65536];
        ssize_t n;
        while ((n = g_mime_stream_read(filtered, buf, sizeof buf)) > 0) {
            EVP_DigestUpdate(sha, buf, (size_t)n);
            size += (size_t)n;
        }
        g_object_unref(filtered);
    }
    EVP_DigestFinal_ex(sha, digest, &digest_size);
    EVP_MD_CTX_free(sha);
    printf("%s %zu ", type, size);
    for (unsigned int i = 0; i < digest_size; ++i)
        printf("%02x", digest[i]);
    printf("\n");
    g_free(type);
}

/* The root has depth 0, and each multipart child or embedded message is one deeper. Levels 0 to 32
   are visited and anything below prints nothing, which bounds the recursion. A null object matches
   none of the type checks and is skipped. */
static void walk(GMimeObject* object, int depth) {
    if (depth > 32)
        return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            walk(g_mime_multipart_get_part(multipart, i), depth + 1);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner)
            walk(g_mime_message_get_mime_part(inner), depth + 1);
    } else if (GMIME_IS_PART(object)) {
        print_leaf(GMIME_PART(object));
    }
}

static int do_walk(const char* path) {
    GError* error = NULL;
    GMimeStream* stream = g_mime_stream_fs_open(path, O_RDONLY, 0, &error);
    if (!stream) {
        fprintf(stderr, "peer_gmime: %s: %s\n", path, error ? error->message : "cannot open");
        return 1;
    }
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_object_unref(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, NULL);
    g_object_unref(parser);
    if (!message) {
        fprintf(stderr, "peer_gmime: %s: not a message\n", path);
        return 1;
    }
    /* The root belongs to the message, so the message is released only after the walk. */
    GMimeObject* root = g_mime_message_get_mime_part(message);
    if (root)
        walk(root, 0);
    g_object_unref(message);
    return 0;
}

/* Returns a new reference that the caller must release, or NULL after printing why the file could
   not be opened. */
static GMimePart* file_part(const char* path) {
    GError* error = NULL;
    GMimeStream* stream = g_mime_stream_fs_open(path, O_RDONLY, 0, &error);
    if (!stream) {
        fprintf(stderr, "peer_gmime: %s: %s\n", path, error ? error->message : "cannot open");
        return NULL;
    }
    GMimePart* part = g_mime_part_new_with_type("application", "octet-stream");
    /* DEFAULT says that the stream holds plain bytes; the Base64 set on the part below is applied
       when the message is written. */
    GMimeDataWrapper* content =
        g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_object_unref(stream);
    g_mime_part_set_content(part, content);
    g_object_unref(content);
    const char* slash = strrchr(path, '/');
    g_mime_part_set_filename(part, slash ? slash + 1 : path);
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return part;
}

static int do_encode(const char* path1, const char* path2) {
    GMimeMessage* message = g_mime_message_new(TRUE);
    g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_FROM, "Ann Example", "ann@example.org");
    g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_TO, "Bob Example", "bob@example.org");
    g_mime_message_set_subject(message, "Benchmark message", NULL);

    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_text(text, "Two files attached.\r\n");
    g_mime_multipart_add(mixed, GMIME_OBJECT(text));
    g_object_unref(text);
    const char* paths[2] = {path1, path2};
    /* Both files are opened before anything goes to standard output, so one that cannot be opened
       leaves the output empty. */
    for (int i = 0; i < 2; ++i) {
        GMimePart* part = file_part(paths[i]);
        if (!part)
            return 1;
        g_mime_multipart_add(mixed, GMIME_OBJECT(part));
        g_object_unref(part);
    }
    g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed));
    g_object_unref(mixed);

    GMimeStream* out = g_mime_stream_fs_new(STDOUT_FILENO);
    /* Without this, releasing the stream would close the standard output descriptor. */
    g_mime_stream_fs_set_owner(GMIME_STREAM_FS(out), FALSE);
    GMimeStream* buffered = g_mime_stream_buffer_new(out, GMIME_STREAM_BUFFER_BLOCK_WRITE);
    int rc = g_mime_object_write_to_stream(GMIME_OBJECT(message), NULL, buffered) < 0 ? 1 : 0;
    /* The block buffer can still hold the end of the message, so it is emptied before the streams
       are released. */
    g_mime_stream_flush(buffered);
    g_object_unref(buffered);
    g_object_unref(out);
    g_object_unref(message);
    return rc;
}

int main(int argc, char** argv) {
    g_mime_init();
    int rc = 2;
    if (argc == 3 && strcmp(argv[1], "walk") == 0)
        rc = do_walk(argv[2]);
    else if (argc == 4 && strcmp(argv[1], "encode") == 0)
        rc = do_encode(argv[2], argv[3]);
    else
        fprintf(stderr, "usage: peer_gmime walk FILE | peer_gmime encode FILE1 FILE2\n");
    g_mime_shutdown();
    return rc;
}
