// Anchor until the first source lands.
