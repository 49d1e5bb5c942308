// The object that carries the tests' precompiled Qt headers.
