// Carries the shared precompiled headers; the libraries and tests reuse them.
