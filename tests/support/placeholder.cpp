// Placeholder: filled in as the test support is built.
