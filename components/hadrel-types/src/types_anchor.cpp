// Anchor until the first type lands.
