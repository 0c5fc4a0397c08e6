"""What a packager's review reads of a release: the notices and the bill of
materials made of the programs' link maps (bill_of_materials), the CycloneDX
schema's check of the bill (bom_schema), and the protections of the
programs' images (protections)."""
