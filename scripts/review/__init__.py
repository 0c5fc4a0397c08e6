"""What a packager's review reads: notices, bill of materials and protections."""
