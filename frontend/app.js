// Kavorin Pro user interface.
