"""Computing one prepared table: the native call, the shape of its result, the DataFrame accessor and the crossings of a result."""
