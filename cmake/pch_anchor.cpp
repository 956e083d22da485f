// Anchors the precompiled-header library; it has no code of its own.
