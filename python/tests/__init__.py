"""The Python binding's tests: `python3 -m unittest` from this package's parent folder."""
