// GTK/WebKit backend: built out in its own files.
