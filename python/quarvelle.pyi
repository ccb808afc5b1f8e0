# Type stub of the quarvelle extension module.
