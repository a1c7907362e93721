"""Reading price files as their sources write them.

The bytes are sniffed before anything is parsed (``raw``: compression by its
magic bytes, Parquet, JSON, the text encoding), a JSON document is laid out
as a table of text fields (``records``), and the table becomes the clean bars
of one or several symbols (``bars``: columns, numbers, dates, symbols). The
CSV itself is split in ``tavrin_strength.reading.text``. What the caller says
about the file, and how its options are named in messages, is one value
(``options``) for every step. Nothing here imports pandas until a file is
read.
"""
