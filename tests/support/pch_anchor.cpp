// The one source of twtestpch: the library exists to own the test programs' precompiled
// header, which they reuse.
