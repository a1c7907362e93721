"""Preparing a table: from a caller's price table to the arrays the native call takes, with every decision about the table (its columns, its dates, what the result gives back) made once."""
