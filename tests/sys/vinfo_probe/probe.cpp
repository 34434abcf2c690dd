// A program that does nothing but carry the version resource, so that the reader can be tried on
// an executable the build has produced.
int main() {
    return 0;
}
