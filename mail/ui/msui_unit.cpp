// Placeholder translation unit so the library target always has a source.
