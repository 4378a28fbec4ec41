# The splitter, the filters, the pack writer and the whole conversion run.
