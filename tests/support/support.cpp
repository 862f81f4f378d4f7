// Anchors the support library; the pieces live in the other files here.
