"""``python -m veltrax``: the same command line as the ``veltrax`` script."""
from veltrax.cli import main

raise SystemExit(main())
