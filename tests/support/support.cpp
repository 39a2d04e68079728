// The support library is header-only so far; this file keeps its target non-empty.
