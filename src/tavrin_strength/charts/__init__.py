"""Charts of a result: matplotlib and plotly."""
